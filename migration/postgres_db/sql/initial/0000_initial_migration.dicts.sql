-- Reference rows of the base schema.

INSERT INTO management.a_role (id, name) VALUES (1, 'administrator') ON CONFLICT (id) DO NOTHING;
SELECT setval('management.a_role_id_seq', GREATEST((SELECT max(id) FROM management.a_role), 1));

INSERT INTO management.category (id, name) VALUES
    (1, 'vm'), (2, 'network'), (3, 'storage'), (4, 'image'), (5, 'node'), (6, 'user'),
    (7, 'role'), (8, 'edge'), (9, 'security'), (10, 'cluster'), (11, 'task'), (12, 'profile')
ON CONFLICT (id) DO NOTHING;

INSERT INTO vm.status (id, name) VALUES
    (1, 'stopped'), (2, 'running'), (3, 'starting'), (4, 'stopping'), (5, 'suspended'), (6, 'error')
ON CONFLICT (id) DO NOTHING;

INSERT INTO vm.os_name (id, name) VALUES
    (1, 'freebsd'), (2, 'linux'), (3, 'windows'), (4, 'netbsd'), (5, 'openbsd'), (6, 'other')
ON CONFLICT (id) DO NOTHING;

INSERT INTO network.network_type (id, name) VALUES (1, 'vlan'), (2, 'vxlan'), (3, 'flat')
ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (1009, 'vdc.storage.view') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (1009, 3) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('vdc-storage-list-pools') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 1009 FROM management.method WHERE name = 'vdc-storage-list-pools' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 1009) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (1101, 'vm.create') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (1101, 1) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('vms-create') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 1101 FROM management.method WHERE name = 'vms-create' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 1101) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (1104, 'vm.view') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (1104, 1) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('vms-list') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 1104 FROM management.method WHERE name = 'vms-list' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 1104) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (2002, 'network.view') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (2002, 2) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('nets-list') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 2002 FROM management.method WHERE name = 'nets-list' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 2002) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (2003, 'network.modify') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (2003, 2) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('nets-create') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 2003 FROM management.method WHERE name = 'nets-create' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 2003) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (3033, 'edge.rules.view_own') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (3033, 8) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('edge-rules-list') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 3033 FROM management.method WHERE name = 'edge-rules-list' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 3033) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (12000, 'profile.view') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (12000, 12) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('vm-profiles') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 12000 FROM management.method WHERE name = 'vm-profiles' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 12000) ON CONFLICT DO NOTHING;
