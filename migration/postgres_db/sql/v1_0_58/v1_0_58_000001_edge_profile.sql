-- OS profile of the edge router VMs (its integer key until OS profiles get uuid keys).
-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.cluster_options (an_option, value) VALUES
    ('Edges_profile_id', '105')
ON CONFLICT (an_option) DO NOTHING;
-- End of the catalogue rows.
