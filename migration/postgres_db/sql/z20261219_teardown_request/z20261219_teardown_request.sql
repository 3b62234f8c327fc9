-- The request that tears a tenant's storage down, written with the teardown's mark under the
-- tenant's lock. A second deletion refuses while that request is still open in the journal; a
-- mark whose request ended without finishing (the service stopped mid-way) is taken over.
ALTER TABLE san.root_dataset_assignment ADD COLUMN teardown_rpc_id uuid;
