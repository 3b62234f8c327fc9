-- A LUN mapping is reserved before the SAN controller is asked for anything: the row carries the
-- request that reserved it until the controller has the LUN masked and the request confirms it
-- (rpc_id NULL again). Readers take a row that still carries one for a mapping in progress, and
-- the reservation sweep releases those of requests that ended. Rows made before are complete.
ALTER TABLE san.lun_mapping ADD COLUMN rpc_id uuid;
