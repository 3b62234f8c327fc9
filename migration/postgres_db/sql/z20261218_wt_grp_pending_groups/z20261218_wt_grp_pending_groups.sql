-- An initiator or authentication group is reserved in the database before the SAN controller is
-- asked to create it: the row carries the request that reserved it until the controller's reply
-- confirms it (rpc_id NULL again) or the failure removes it. The name key thus refuses a second
-- group of one name before anything reaches the controller. Rows made before are confirmed.
ALTER TABLE san.initiator_group ADD COLUMN rpc_id uuid;
ALTER TABLE san.auth_group ADD COLUMN rpc_id uuid;
