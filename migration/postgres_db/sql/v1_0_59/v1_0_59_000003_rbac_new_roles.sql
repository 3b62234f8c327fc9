-- The tenant (vDC) administrator: a per-vDC role.
INSERT INTO management.a_role (id, name) VALUES (2, 'vDC administrator') ON CONFLICT (id) DO NOTHING;
SELECT setval('management.a_role_id_seq', GREATEST((SELECT max(id) FROM management.a_role), 1));
INSERT INTO management.role_scopes (role_id, attr_id) VALUES (2, 1) ON CONFLICT DO NOTHING;
