-- The request that made a storage or volume reservation. The reconciler releases a stale
-- reservation only once that request has an outcome in management.api_request, so a request
-- still waiting for its controller never loses the row its success would confirm. Rows made
-- before have none and are judged by their age alone.
ALTER TABLE san.volume ADD COLUMN rpc_id uuid;
ALTER TABLE san.root_dataset_assignment ADD COLUMN rpc_id uuid;
