-- Custom roles get ids from 10000 on; role names are unique.
SELECT setval('management.a_role_id_seq', GREATEST(10000, (SELECT COALESCE(max(id), 0) + 1 FROM management.a_role)), false);
ALTER TABLE management.a_role ADD CONSTRAINT a_role_name_key UNIQUE (name);
-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.privilege (id, name) VALUES
    (7111, 'role.create'),
    (7112, 'role.modify'),
    (7113, 'role.delete'),
    (7114, 'role.assign')
ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES
    (7111, 7),
    (7112, 7),
    (7113, 7),
    (7114, 7)
ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (1, 7111),
    (1, 7112),
    (1, 7113),
    (1, 7114)
ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES
    ('role-create'),
    ('role-delete'),
    ('role-set'),
    ('user-role-assign'),
    ('user-role-deassign')
ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id)
    SELECT m.id, v.privilege_id FROM management.method m, (VALUES
        ('role-create', 7111),
        ('role-delete', 7113),
        ('role-set', 7112),
        ('user-role-assign', 7114),
        ('user-role-deassign', 7114)
    ) AS v (name, privilege_id) WHERE m.name = v.name
ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES
    (7111, 1),
    (7111, 2),
    (7112, 1),
    (7112, 2),
    (7113, 1),
    (7113, 2),
    (7114, 1),
    (7114, 2)
ON CONFLICT DO NOTHING;
-- End of the catalogue rows.
