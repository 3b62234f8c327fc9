-- The tenant (vDC) administrator: a per-vDC role.
INSERT INTO management.a_role (id, name) VALUES (2, 'vDC administrator') ON CONFLICT (id) DO NOTHING;
SELECT setval('management.a_role_id_seq', GREATEST((SELECT max(id) FROM management.a_role), 1));
-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.role_scopes (role_id, attr_id) VALUES
    (2, 1)
ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (2, 1000),
    (2, 1001),
    (2, 1002),
    (2, 1004),
    (2, 1006),
    (2, 1007),
    (2, 1100),
    (2, 1101),
    (2, 1102),
    (2, 1103),
    (2, 1104),
    (2, 1600),
    (2, 1603),
    (2, 2000),
    (2, 2002),
    (2, 3000),
    (2, 3001),
    (2, 3002),
    (2, 3003),
    (2, 3004),
    (2, 3005),
    (2, 3006),
    (2, 6000),
    (2, 7100),
    (2, 7102),
    (2, 8000),
    (2, 10000),
    (2, 10005),
    (2, 11003),
    (2, 12000)
ON CONFLICT DO NOTHING;
-- End of the catalogue rows.
