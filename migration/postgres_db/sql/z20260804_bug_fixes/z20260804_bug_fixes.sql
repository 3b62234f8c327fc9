ALTER TABLE vm.status_map ADD COLUMN observed_at timestamptz;
-- Reservations go with their network.
ALTER TABLE ONLY network.ippool_reserved_v6 DROP CONSTRAINT IF EXISTS ippool_reserved_v6_network_id_fkey;
ALTER TABLE ONLY network.ippool_reserved_v6 ADD CONSTRAINT ippool_reserved_v6_network_id_fkey
    FOREIGN KEY (network_id) REFERENCES network.network_instance (id) ON DELETE CASCADE;
CREATE INDEX api_request_unreplied_ts_idx ON management.api_request (ts) WHERE replied = false;
