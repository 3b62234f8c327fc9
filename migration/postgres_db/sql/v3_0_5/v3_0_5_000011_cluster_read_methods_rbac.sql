-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.privilege (id, name) VALUES
    (13029, 'cluster.volumes.list'),
    (13030, 'cluster.storage.overview')
ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES
    (13029, 13),
    (13030, 13)
ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (1, 13029),
    (1, 13030)
ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES
    ('cluster-list-volumes'),
    ('cluster-storage-overview')
ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id)
    SELECT m.id, v.privilege_id FROM management.method m, (VALUES
        ('cluster-list-volumes', 13029),
        ('cluster-storage-overview', 13030)
    ) AS v (name, privilege_id) WHERE m.name = v.name
ON CONFLICT DO NOTHING;
-- End of the catalogue rows.
