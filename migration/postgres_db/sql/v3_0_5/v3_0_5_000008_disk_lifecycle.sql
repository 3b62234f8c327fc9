-- Physical-disk lifecycle: spare, in use, replaced.
ALTER TABLE storage.physical_disk
    ADD COLUMN lifecycle smallint NOT NULL DEFAULT 0,
    ADD COLUMN ctl_serial text,
    ADD COLUMN spare_magic text;
CREATE TABLE storage.disk_lifecycle_map (
    id   smallint PRIMARY KEY,
    name varchar NOT NULL
);
INSERT INTO storage.disk_lifecycle_map (id, name) VALUES (0, 'unassigned'), (1, 'spare'), (2, 'in_use'), (3, 'replaced');
INSERT INTO management.privilege (id, name) VALUES (5203, 'pd.spare') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (5203, 3) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('pd-spare') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 5203 FROM management.method WHERE name = 'pd-spare' ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('pd-unspare') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 5203 FROM management.method WHERE name = 'pd-unspare' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 5203) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (5204, 'pd.use') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (5204, 3) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('pd-use') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 5204 FROM management.method WHERE name = 'pd-use' ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('pd-unuse') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 5204 FROM management.method WHERE name = 'pd-unuse' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 5204) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (5205, 'pd.replace') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (5205, 3) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('pd-replace') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 5205 FROM management.method WHERE name = 'pd-replace' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 5205) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (5206, 'pd.view') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (5206, 3) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('pd-info') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 5206 FROM management.method WHERE name = 'pd-info' ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('pd-pools-status') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 5206 FROM management.method WHERE name = 'pd-pools-status' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 5206) ON CONFLICT DO NOTHING;
