INSERT INTO management.privilege (id, name) VALUES (2004, 'network.cluster') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (2004, 2) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 2004) ON CONFLICT DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id)
    SELECT id, 2004 FROM management.method WHERE name IN ('nets-list', 'nets-create') ON CONFLICT DO NOTHING;
