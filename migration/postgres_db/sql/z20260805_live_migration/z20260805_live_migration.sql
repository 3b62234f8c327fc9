-- Live VM migration.
INSERT INTO vm.status (id, name) VALUES (20, 'migrating'), (21, 'migration_failed') ON CONFLICT (id) DO NOTHING;
CREATE TABLE vm.migration_port (
    node_id integer NOT NULL,
    port    integer NOT NULL,
    vm_id   integer NOT NULL,
    PRIMARY KEY (node_id, port)
);
CREATE TABLE vm.migration_state (
    vm_id       integer PRIMARY KEY,
    src_node    text NOT NULL,
    dst_node    text NOT NULL,
    state       varchar NOT NULL,
    progress    smallint NOT NULL DEFAULT 0,
    error       text,
    started_at  timestamptz NOT NULL DEFAULT now(),
    updated_at  timestamptz NOT NULL DEFAULT now()
);
INSERT INTO management.privilege (id, name) VALUES (1113, 'vm.migrate.status') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (1113, 1) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('vm-migrate-status') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 1113 FROM management.method WHERE name = 'vm-migrate-status' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 1113) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 1113) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 1113, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (1607, 'vm.migrate') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (1607, 1) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('vm-migrate') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 1607 FROM management.method WHERE name = 'vm-migrate' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 1607) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 1607, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
