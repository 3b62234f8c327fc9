-- OS library and image import; OS profiles get uuid keys (the integer key stays in deprecated_id).
CREATE SEQUENCE vm.os_library_id_seq AS integer;
CREATE TABLE vm.os_library (
    id        integer NOT NULL DEFAULT nextval('vm.os_library_id_seq'),
    name      text NOT NULL,
    base_url  text NOT NULL,
    owner     integer,
    last_sync timestamptz,
    CONSTRAINT os_library_pkey PRIMARY KEY (id),
    CONSTRAINT os_library_base_url_key UNIQUE (base_url)
);
ALTER SEQUENCE vm.os_library_id_seq OWNED BY vm.os_library.id;

ALTER TABLE vm.machine DROP CONSTRAINT machine_os_profile_fkey;
ALTER TABLE vm.os_profile DROP CONSTRAINT os_profile_pkey;
ALTER TABLE vm.os_profile ALTER COLUMN id DROP DEFAULT;
ALTER TABLE vm.os_profile RENAME COLUMN id TO deprecated_id;
ALTER TABLE vm.os_profile ALTER COLUMN deprecated_id DROP NOT NULL;
DROP SEQUENCE vm.os_profile_id_seq;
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
    ADD COLUMN version integer,
    ADD COLUMN state text NOT NULL DEFAULT 'active',
    ADD COLUMN per_pool_status jsonb,
    ADD COLUMN sha256 text,
    ADD COLUMN net_link_pattern text,
    ADD COLUMN zero_based_link boolean,
    ADD COLUMN default_shell text,
    ADD COLUMN is_cluster_shared boolean NOT NULL DEFAULT true,
    ADD COLUMN owner_vdc integer,
    ADD COLUMN library_id integer,
    ADD COLUMN item_name text,
    ADD COLUMN size bigint,
    ADD COLUMN progress_pct smallint,
    ADD COLUMN fail_reason text,
    ADD COLUMN fail_error text,
    ADD COLUMN download_bytes_done bigint;
-- Existing profiles stay visible to every tenant; new ones say so explicitly.
ALTER TABLE vm.os_profile ALTER COLUMN is_cluster_shared SET DEFAULT false;
ALTER TABLE vm.os_profile ADD CONSTRAINT os_profile_source_key UNIQUE (library_id, item_name, version);
ALTER TABLE vm.os_profile ADD CONSTRAINT os_profile_state_check
    CHECK (state IN ('importing', 'active', 'partial_active', 'failed', 'deleting'));
ALTER TABLE vm.os_profile ADD CONSTRAINT os_profile_progress_pct_check CHECK (progress_pct BETWEEN 0 AND 100);
ALTER TABLE vm.os_profile ADD CONSTRAINT os_profile_owner_vdc_fkey FOREIGN KEY (owner_vdc) REFERENCES management.vdc (id);
ALTER TABLE vm.os_profile ADD CONSTRAINT os_profile_library_id_fkey FOREIGN KEY (library_id) REFERENCES vm.os_library (id);
CREATE INDEX os_profile_owner_vdc_idx ON vm.os_profile (owner_vdc);

-- No key to management.vdc: removing a tenant leaves its links behind.
CREATE TABLE vm.link_image_vdc (
    os_profile_id uuid NOT NULL REFERENCES vm.os_profile (id) ON DELETE CASCADE,
    vdc_id        integer NOT NULL,
    CONSTRAINT link_image_vdc_pkey PRIMARY KEY (os_profile_id, vdc_id)
);
CREATE INDEX link_image_vdc_vdc_id_idx ON vm.link_image_vdc (vdc_id);
CREATE TABLE vm.link_library_vdc (
    os_library_id integer NOT NULL REFERENCES vm.os_library (id) ON DELETE CASCADE,
    vdc_id        integer NOT NULL,
    CONSTRAINT link_library_vdc_pkey PRIMARY KEY (os_library_id, vdc_id)
);

-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.category (id, name) VALUES
    (14, 'OS images and libraries')
ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES
    (4200, 'os_library.set'),
    (4201, 'os_library.list'),
    (4202, 'os_library.sync'),
    (4203, 'golden_images.list'),
    (4204, 'os_image.import'),
    (4205, 'golden_image.clones'),
    (4206, 'golden_image.remove')
ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES
    (4200, 14),
    (4201, 14),
    (4202, 14),
    (4203, 14),
    (4204, 14),
    (4205, 14),
    (4206, 14)
ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (1, 4200),
    (1, 4201),
    (1, 4202),
    (1, 4203),
    (1, 4204),
    (1, 4205),
    (1, 4206)
ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES
    ('golden-images-list'),
    ('golden-image-clones'),
    ('golden-image-remove'),
    ('os-image-import'),
    ('os-library-list'),
    ('os-library-set'),
    ('os-library-sync')
ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id)
    SELECT m.id, v.privilege_id FROM management.method m, (VALUES
        ('golden-images-list', 4203),
        ('golden-image-clones', 4205),
        ('golden-image-remove', 4206),
        ('os-image-import', 4204),
        ('os-library-list', 4201),
        ('os-library-set', 4200),
        ('os-library-sync', 4202)
    ) AS v (name, privilege_id) WHERE m.name = v.name
ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES
    (4201, 1),
    (4203, 1),
    (4204, 1),
    (4205, 1),
    (4206, 1)
ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (2, 4201),
    (2, 4203),
    (2, 4204),
    (2, 4205),
    (2, 4206)
ON CONFLICT DO NOTHING;
INSERT INTO security.security_event_type (code, category_id, name_ru, severity_id) VALUES
    ('config.library_registered', 3, 'Библиотека образов зарегистрирована', 5),
    ('config.library_sync_initiated', 3, 'Начата синхронизация библиотеки', 6),
    ('config.library_synced', 3, 'Библиотека синхронизирована', 6),
    ('config.library_sync_failed', 3, 'Ошибка синхронизации библиотеки', 3),
    ('config.image_import_initiated', 3, 'Начат импорт образа', 6),
    ('config.image_imported', 3, 'Образ импортирован', 5),
    ('config.image_import_partial', 3, 'Образ импортирован частично', 4),
    ('config.image_import_failed', 3, 'Ошибка импорта образа', 3),
    ('integrity.image_sha256_mismatch', 6, 'Несовпадение SHA-256 образа', 2),
    ('config.image_dependencies_viewed', 3, 'Просмотрены зависимости образа', 6),
    ('config.image_remove_initiated', 3, 'Начато удаление образа', 6),
    ('config.image_removed', 3, 'Образ удалён', 5),
    ('config.image_remove_partial', 3, 'Образ удалён частично', 4),
    ('config.image_remove_failed', 3, 'Ошибка удаления образа', 3),
    ('config.image_remove_blocked_dependencies', 3, 'Удаление образа заблокировано зависимостями', 4),
    ('auth.image_library_access_denied', 1, 'Отказ в доступе к библиотеке образов', 4)
ON CONFLICT (code) DO NOTHING;
-- End of the catalogue rows.
