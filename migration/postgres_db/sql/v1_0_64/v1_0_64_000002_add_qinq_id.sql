-- Q-in-Q networks: an outer tag per network; a VLAN id is unique per outer tag.
ALTER TABLE network.network_instance ADD COLUMN qinq_id integer;
DROP INDEX IF EXISTS network.network_vlan_unique;
CREATE UNIQUE INDEX network_vlan_qinq_unique ON network.network_instance (vlan_id, qinq_id) WHERE qinq_id IS NOT NULL;
CREATE UNIQUE INDEX network_vlan_unique_no_qinq ON network.network_instance (vlan_id) WHERE qinq_id IS NULL;
-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO network.network_type (id, name) VALUES
    (4, 'qinq')
ON CONFLICT DO NOTHING;
-- End of the catalogue rows.
