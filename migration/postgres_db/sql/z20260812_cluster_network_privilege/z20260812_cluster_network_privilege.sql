-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.privilege (id, name) VALUES
    (2004, 'net.cluster_types')
ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES
    (2004, 2)
ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (1, 2004)
ON CONFLICT DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id)
    SELECT m.id, v.privilege_id FROM management.method m, (VALUES
        ('nets-create', 2004)
    ) AS v (name, privilege_id) WHERE m.name = v.name
ON CONFLICT DO NOTHING;
-- End of the catalogue rows.
