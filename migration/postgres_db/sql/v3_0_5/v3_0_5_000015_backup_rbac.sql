-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.privilege (id, name) VALUES
    (14000, 'backup.vm.send'),
    (14001, 'backup.vm.restore')
ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES
    (14000, 12),
    (14001, 12)
ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (1, 14000),
    (1, 14001)
ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES
    ('vm-backup-restore'),
    ('vm-backup-send')
ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id)
    SELECT m.id, v.privilege_id FROM management.method m, (VALUES
        ('vm-backup-restore', 14001),
        ('vm-backup-send', 14000)
    ) AS v (name, privilege_id) WHERE m.name = v.name
ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES
    (14000, 1)
ON CONFLICT DO NOTHING;
INSERT INTO management.cluster_options (an_option, value) VALUES
    ('feature.backup', '0')
ON CONFLICT (an_option) DO NOTHING;
-- End of the catalogue rows.
