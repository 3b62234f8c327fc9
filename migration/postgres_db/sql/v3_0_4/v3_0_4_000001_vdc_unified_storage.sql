-- Tenant volumes, initiator groups, LUN mappings and CHAP auth groups.
-- One root dataset per tenant; guid stays NULL while the dataset is only reserved.
ALTER TABLE san.root_dataset_assignment ADD COLUMN fs_name text;
ALTER TABLE san.root_dataset_assignment DROP CONSTRAINT root_dataset_assignment_pkey;
ALTER TABLE san.root_dataset_assignment ALTER COLUMN guid DROP NOT NULL;
ALTER TABLE san.root_dataset_assignment ADD CONSTRAINT root_dataset_assignment_pkey PRIMARY KEY (vdc);
ALTER TABLE san.root_dataset_assignment ADD CONSTRAINT root_dataset_assignment_fs_name_key UNIQUE (fs_name);
ALTER TABLE san.root_dataset_assignment ADD CONSTRAINT root_dataset_assignment_guid_key UNIQUE (guid);

-- No keys to vdc or pool: a volume whose tenant or pool row is gone is still counted.
-- The (vdc, name) key turns a lost creation race into an error instead of a duplicate.
CREATE SEQUENCE san.volume_id_seq AS integer;
CREATE TABLE san.volume (
    id           integer NOT NULL DEFAULT nextval('san.volume_id_seq'),
    vdc          integer NOT NULL,
    pool         numeric(20, 0) NOT NULL,
    name         text NOT NULL,
    volname      text NOT NULL,
    volsize      bigint NOT NULL,
    volblocksize bigint,
    completed    boolean NOT NULL DEFAULT false,
    created      timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT volume_pkey PRIMARY KEY (id),
    CONSTRAINT volume_vdc_name_key UNIQUE (vdc, name),
    -- Two rows naming one zvol would let deleting one destroy the other's data.
    CONSTRAINT volume_volname_key UNIQUE (volname)
);
ALTER SEQUENCE san.volume_id_seq OWNED BY san.volume.id;
CREATE INDEX volume_vdc_idx ON san.volume (vdc);
CREATE INDEX volume_reserved_created_idx ON san.volume (created) WHERE NOT completed;

-- Existing groups go to the system vDC.
ALTER TABLE san.initiator_group ADD COLUMN vdc integer NOT NULL DEFAULT 1;
ALTER TABLE san.initiator_group ALTER COLUMN vdc DROP DEFAULT;
ALTER TABLE san.initiator_group ADD CONSTRAINT initiator_group_vdc_fkey FOREIGN KEY (vdc) REFERENCES management.vdc (id);
ALTER TABLE san.initiator_group ADD CONSTRAINT initiator_group_vdc_name_key UNIQUE (vdc, name);
CREATE INDEX initiator_group_vdc_idx ON san.initiator_group (vdc);
CREATE TABLE san.initiator_group_network (
    ig   integer NOT NULL REFERENCES san.initiator_group (id),
    cidr cidr NOT NULL,
    CONSTRAINT initiator_group_network_pkey PRIMARY KEY (ig, cidr)
);

-- Both key names are matched: a volume is mapped once, a LUN number is used once per target.
CREATE TABLE san.lun_mapping (
    volume integer NOT NULL,
    target text NOT NULL,
    lun_id integer NOT NULL,
    ig     integer NOT NULL,
    CONSTRAINT lun_mapping_pkey PRIMARY KEY (volume),
    CONSTRAINT lun_mapping_target_lun_key UNIQUE (target, lun_id)
);

CREATE SEQUENCE san.auth_group_id_seq AS integer;
CREATE TABLE san.auth_group (
    id   integer NOT NULL DEFAULT nextval('san.auth_group_id_seq'),
    name text,
    vdc  integer NOT NULL,
    CONSTRAINT auth_group_pkey PRIMARY KEY (id),
    CONSTRAINT auth_group_vdc_name_key UNIQUE (vdc, name)
);
ALTER SEQUENCE san.auth_group_id_seq OWNED BY san.auth_group.id;
CREATE TABLE san.auth_secret (
    auth_group   integer NOT NULL REFERENCES san.auth_group (id) ON DELETE CASCADE,
    chap_user    text NOT NULL,
    chap_secret  text NOT NULL,
    chap_muser   text,
    chap_msecret text,
    CONSTRAINT auth_secret_pkey PRIMARY KEY (auth_group, chap_user)
);
ALTER TABLE san.target ADD COLUMN auth_group integer;
ALTER TABLE san.target ADD CONSTRAINT target_auth_group_fkey FOREIGN KEY (auth_group) REFERENCES san.auth_group (id);

-- Tenant administrators see their vDC's storage pools.
-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.privilege (id, name) VALUES
    (13012, 'vdc.volume.create'),
    (13013, 'iscsi.initiator_group.list'),
    (13014, 'iscsi.initiator_group.get'),
    (13015, 'iscsi.initiator_group.create'),
    (13016, 'iscsi.initiator_group.set'),
    (13017, 'iscsi.initiator_group.delete'),
    (13018, 'vdc.volume.map'),
    (13019, 'vdc.volume.unmap'),
    (13020, 'vdc.volume.get'),
    (13021, 'iscsi.auth_group.list'),
    (13022, 'iscsi.auth_group.get'),
    (13023, 'iscsi.auth_group.create'),
    (13024, 'iscsi.auth_group.set'),
    (13025, 'iscsi.target.set_auth'),
    (13026, 'vdc_storage.iscsi_get'),
    (13027, 'iscsi.auth_group.delete'),
    (13028, 'vdc.volume.delete')
ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES
    (13012, 13),
    (13013, 13),
    (13014, 13),
    (13015, 13),
    (13016, 13),
    (13017, 13),
    (13018, 13),
    (13019, 13),
    (13020, 13),
    (13021, 13),
    (13022, 13),
    (13023, 13),
    (13024, 13),
    (13025, 13),
    (13026, 13),
    (13027, 13),
    (13028, 13)
ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (1, 13012),
    (1, 13013),
    (1, 13014),
    (1, 13015),
    (1, 13016),
    (1, 13017),
    (1, 13018),
    (1, 13019),
    (1, 13020),
    (1, 13021),
    (1, 13022),
    (1, 13023),
    (1, 13024),
    (1, 13025),
    (1, 13026),
    (1, 13027),
    (1, 13028)
ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES
    ('vdc-create-volume'),
    ('vdc-storage-iscsi-get'),
    ('vdc-volume-delete'),
    ('vdc-volume-get'),
    ('vdc-volume-map'),
    ('vdc-volume-unmap'),
    ('iscsi-auth-group-create'),
    ('iscsi-auth-group-delete'),
    ('iscsi-auth-group-get'),
    ('iscsi-auth-group-list'),
    ('iscsi-auth-group-set'),
    ('iscsi-initiator-group-create'),
    ('iscsi-initiator-group-delete'),
    ('iscsi-initiator-group-get'),
    ('iscsi-initiator-group-list'),
    ('iscsi-initiator-group-set'),
    ('iscsi-target-set-auth')
ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id)
    SELECT m.id, v.privilege_id FROM management.method m, (VALUES
        ('vdc-create-volume', 13012),
        ('vdc-storage-iscsi-get', 13026),
        ('vdc-volume-delete', 13028),
        ('vdc-volume-get', 13020),
        ('vdc-volume-map', 13018),
        ('vdc-volume-unmap', 13019),
        ('iscsi-auth-group-create', 13023),
        ('iscsi-auth-group-delete', 13027),
        ('iscsi-auth-group-get', 13022),
        ('iscsi-auth-group-list', 13021),
        ('iscsi-auth-group-set', 13024),
        ('iscsi-initiator-group-create', 13015),
        ('iscsi-initiator-group-delete', 13017),
        ('iscsi-initiator-group-get', 13014),
        ('iscsi-initiator-group-list', 13013),
        ('iscsi-initiator-group-set', 13016),
        ('iscsi-target-set-auth', 13025)
    ) AS v (name, privilege_id) WHERE m.name = v.name
ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES
    (1009, 1),
    (13012, 1),
    (13013, 1),
    (13014, 1),
    (13015, 1),
    (13016, 1),
    (13017, 1),
    (13018, 1),
    (13019, 1),
    (13020, 1),
    (13021, 1),
    (13022, 1),
    (13023, 1),
    (13024, 1),
    (13025, 1),
    (13026, 1),
    (13027, 1),
    (13028, 1)
ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (2, 1009),
    (2, 13012),
    (2, 13013),
    (2, 13014),
    (2, 13015),
    (2, 13016),
    (2, 13017),
    (2, 13018),
    (2, 13019),
    (2, 13020),
    (2, 13021),
    (2, 13022),
    (2, 13023),
    (2, 13024),
    (2, 13025),
    (2, 13026),
    (2, 13027),
    (2, 13028)
ON CONFLICT DO NOTHING;
-- End of the catalogue rows.
