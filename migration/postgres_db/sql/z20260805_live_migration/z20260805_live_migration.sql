-- Live VM migration.
-- A port is held cluster-wide; the key turns a concurrent allocation into a failed insert.
CREATE TABLE vm.migration_port (
    port         integer NOT NULL,
    migration_id uuid NOT NULL,
    node_id      integer NOT NULL,
    allocated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT migration_port_pkey PRIMARY KEY (port)
);
CREATE INDEX migration_port_migration_id_idx ON vm.migration_port (migration_id);
-- No key to vm.machine: a record outlives its VM.
CREATE TABLE vm.migration_state (
    migration_id      uuid NOT NULL,
    vm_id             integer NOT NULL,
    migration_type    smallint NOT NULL,
    state             text NOT NULL,
    phase             text NOT NULL,
    progress          smallint NOT NULL DEFAULT 0,
    source_node_id    integer,
    target_node_id    integer,
    source_pool_id    numeric(20, 0),
    target_pool_id    numeric(20, 0),
    controller_status jsonb NOT NULL DEFAULT '{}'::jsonb,
    error             jsonb,
    created_at        timestamptz NOT NULL DEFAULT now(),
    updated_at        timestamptz NOT NULL DEFAULT now(),
    finished_at       timestamptz,
    CONSTRAINT migration_state_pkey PRIMARY KEY (migration_id),
    CONSTRAINT migration_state_state_check CHECK (state IN ('accepted', 'running', 'done', 'failed'))
);
-- At most one migration in flight per VM; the index name is matched.
CREATE UNIQUE INDEX migration_state_active_vm_uniq ON vm.migration_state (vm_id)
    WHERE state IN ('accepted', 'running');
CREATE INDEX migration_state_vm_lookup_idx ON vm.migration_state (vm_id, migration_type, state, finished_at);
-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.privilege (id, name) VALUES
    (1113, 'vm.migrate_status'),
    (1607, 'vm.migrate')
ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES
    (1113, 1),
    (1607, 1)
ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (1, 1113),
    (1, 1607)
ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES
    ('vm-migrate'),
    ('vm-migrate-status')
ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id)
    SELECT m.id, v.privilege_id FROM management.method m, (VALUES
        ('vm-migrate', 1607),
        ('vm-migrate-status', 1113)
    ) AS v (name, privilege_id) WHERE m.name = v.name
ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES
    (1113, 1),
    (1607, 1)
ON CONFLICT DO NOTHING;
INSERT INTO vm.status (id, name) VALUES
    (20, 'SENDING'),
    (21, 'SEND_FAILED')
ON CONFLICT DO NOTHING;
-- End of the catalogue rows.
