-- IPv6 networks: a network has an IPv4 or an IPv6 prefix, or both.
ALTER TABLE network.network_instance ADD COLUMN net_cidr_v6 inet;
ALTER TABLE network.network_instance ADD COLUMN default_gw_v6 inet;
ALTER TABLE network.network_instance ADD CONSTRAINT chk_at_least_one_cidr CHECK (net_cidr IS NOT NULL OR net_cidr_v6 IS NOT NULL);
CREATE TABLE network.ippool_reserved_v6 (
    network_id integer NOT NULL,
    an_address inet NOT NULL,
    CONSTRAINT ippool_reserved_v6_network_id_fkey FOREIGN KEY (network_id) REFERENCES network.network_instance (id)
);
CREATE UNIQUE INDEX ippool_reserved_v6_network_id_an_address_idx ON network.ippool_reserved_v6 (network_id, an_address);
