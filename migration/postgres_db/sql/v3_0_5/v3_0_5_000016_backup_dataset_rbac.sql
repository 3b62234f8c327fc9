-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.privilege (id, name) VALUES
    (14002, 'backup.dataset')
ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES
    (14002, 12)
ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (1, 14002)
ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES
    ('backup-dataset-create'),
    ('backup-dataset-receive'),
    ('backup-dataset-remove'),
    ('backup-dataset-send'),
    ('backup-snapshot-remove')
ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id)
    SELECT m.id, v.privilege_id FROM management.method m, (VALUES
        ('backup-dataset-create', 14002),
        ('backup-dataset-receive', 14002),
        ('backup-dataset-remove', 14002),
        ('backup-dataset-send', 14002),
        ('backup-snapshot-remove', 14002)
    ) AS v (name, privilege_id) WHERE m.name = v.name
ON CONFLICT DO NOTHING;
-- End of the catalogue rows.
