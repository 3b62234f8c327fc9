-- OS library and image import; OS profiles get uuid keys (the integer key stays in deprecated_id).
CREATE TABLE vm.os_library (
    id   serial PRIMARY KEY,
    name varchar NOT NULL UNIQUE,
    url  text NOT NULL
);

ALTER TABLE vm.machine DROP CONSTRAINT machine_os_profile_fkey;
ALTER TABLE vm.os_profile DROP CONSTRAINT os_profile_pkey;
ALTER TABLE vm.os_profile RENAME COLUMN id TO deprecated_id;
ALTER TABLE vm.os_profile ALTER COLUMN deprecated_id DROP DEFAULT;
ALTER TABLE vm.os_profile ALTER COLUMN deprecated_id DROP NOT NULL;
ALTER TABLE vm.os_profile ADD COLUMN id uuid NOT NULL DEFAULT gen_random_uuid();
ALTER TABLE vm.os_profile ADD CONSTRAINT os_profile_pkey PRIMARY KEY (id);
ALTER TABLE vm.machine ADD COLUMN os_profile_uuid uuid;
UPDATE vm.machine m SET os_profile_uuid = p.id FROM vm.os_profile p WHERE m.os_profile = p.deprecated_id;
ALTER TABLE vm.machine DROP COLUMN os_profile;
ALTER TABLE vm.machine RENAME COLUMN os_profile_uuid TO os_profile;
ALTER TABLE vm.machine ADD CONSTRAINT machine_os_profile_fkey FOREIGN KEY (os_profile) REFERENCES vm.os_profile (id);
CREATE INDEX machine_os_profile_idx ON vm.machine (os_profile);
UPDATE management.cluster_options o SET value = p.id::text
    FROM vm.os_profile p
    WHERE o.an_option = 'Edges_profile_id' AND p.deprecated_id::text = o.value;

ALTER TABLE vm.os_profile ALTER COLUMN os_name DROP NOT NULL;
ALTER TABLE vm.os_profile
    ADD COLUMN version varchar,
    ADD COLUMN state varchar NOT NULL DEFAULT 'active',
    ADD COLUMN per_pool_status jsonb,
    ADD COLUMN sha256 varchar,
    ADD COLUMN net_link_pattern varchar,
    ADD COLUMN zero_based_link boolean NOT NULL DEFAULT false,
    ADD COLUMN default_shell varchar,
    ADD COLUMN is_cluster_shared boolean NOT NULL DEFAULT true,
    ADD COLUMN owner_vdc integer,
    ADD COLUMN library_id integer,
    ADD COLUMN item_name varchar,
    ADD COLUMN size bigint,
    ADD COLUMN progress_pct smallint,
    ADD COLUMN fail_reason varchar,
    ADD COLUMN fail_error text,
    ADD COLUMN download_bytes_done bigint;
ALTER TABLE vm.os_profile ADD CONSTRAINT os_profile_source_key UNIQUE (library_id, item_name, version);
ALTER TABLE vm.os_profile ADD CONSTRAINT os_profile_state_check
    CHECK (state IN ('importing', 'active', 'partial_active', 'failed', 'deleting'));
ALTER TABLE vm.os_profile ADD CONSTRAINT os_profile_progress_pct_check CHECK (progress_pct BETWEEN 0 AND 100);
ALTER TABLE vm.os_profile ADD CONSTRAINT os_profile_owner_vdc_fkey FOREIGN KEY (owner_vdc) REFERENCES management.vdc (id);
ALTER TABLE vm.os_profile ADD CONSTRAINT os_profile_library_id_fkey FOREIGN KEY (library_id) REFERENCES vm.os_library (id);
CREATE INDEX os_profile_owner_vdc_idx ON vm.os_profile (owner_vdc);

CREATE TABLE vm.link_image_vdc (
    os_profile_id uuid NOT NULL REFERENCES vm.os_profile (id) ON DELETE CASCADE,
    vdc_id        integer NOT NULL REFERENCES management.vdc (id) ON DELETE CASCADE,
    PRIMARY KEY (os_profile_id, vdc_id)
);
CREATE TABLE vm.link_library_vdc (
    library_id integer NOT NULL REFERENCES vm.os_library (id) ON DELETE CASCADE,
    vdc_id     integer NOT NULL REFERENCES management.vdc (id) ON DELETE CASCADE,
    PRIMARY KEY (library_id, vdc_id)
);

INSERT INTO management.category (id, name) VALUES (14, 'os library') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (4200, 'os_library.set') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (4200, 14) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('os-library-set') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 4200 FROM management.method WHERE name = 'os-library-set' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 4200) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 4200) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 4200, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (4201, 'os_library.list') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (4201, 14) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('os-library-list') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 4201 FROM management.method WHERE name = 'os-library-list' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 4201) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 4201) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 4201, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (4202, 'os_library.sync') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (4202, 14) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('os-library-sync') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 4202 FROM management.method WHERE name = 'os-library-sync' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 4202) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 4202) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 4202, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (4203, 'golden_image.list') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (4203, 14) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('golden-images-list') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 4203 FROM management.method WHERE name = 'golden-images-list' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 4203) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 4203) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 4203, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (4204, 'os_image.import') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (4204, 14) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('os-image-import') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 4204 FROM management.method WHERE name = 'os-image-import' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 4204) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 4204) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 4204, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (4205, 'golden_image.clones') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (4205, 14) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('golden-image-clones') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 4205 FROM management.method WHERE name = 'golden-image-clones' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 4205) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 4205) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 4205, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (4206, 'golden_image.remove') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (4206, 14) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('golden-image-remove') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 4206 FROM management.method WHERE name = 'golden-image-remove' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 4206) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 4206) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 4206, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('config.library_registered', 'config', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('config.library_sync_initiated', 'config', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('config.library_synced', 'config', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('config.library_sync_failed', 'config', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('config.image_import_initiated', 'config', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('config.image_imported', 'config', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('config.image_import_partial', 'config', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('config.image_import_failed', 'config', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('integrity.image_sha256_mismatch', 'config', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('config.image_dependencies_viewed', 'config', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('config.image_remove_initiated', 'config', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('config.image_removed', 'config', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('config.image_remove_partial', 'config', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('config.image_remove_failed', 'config', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('config.image_remove_blocked_dependencies', 'config', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('auth.image_library_access_denied', 'config', 5) ON CONFLICT (code) DO NOTHING;
