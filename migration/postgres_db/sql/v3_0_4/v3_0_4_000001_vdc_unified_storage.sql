-- Tenant volumes, initiator groups, LUN mappings and CHAP auth groups.
ALTER TABLE san.root_dataset_assignment ADD COLUMN fs_name varchar;
UPDATE san.root_dataset_assignment SET fs_name = guid::text || '@' || vdc::text WHERE fs_name IS NULL;
ALTER TABLE san.root_dataset_assignment ALTER COLUMN fs_name SET NOT NULL;
ALTER TABLE san.root_dataset_assignment DROP CONSTRAINT root_dataset_assignment_pkey;
ALTER TABLE san.root_dataset_assignment ALTER COLUMN guid DROP NOT NULL;
ALTER TABLE san.root_dataset_assignment ADD CONSTRAINT root_dataset_assignment_pkey PRIMARY KEY (vdc, fs_name);
ALTER TABLE san.root_dataset_assignment ADD CONSTRAINT root_dataset_assignment_fs_name_key UNIQUE (fs_name);
ALTER TABLE san.root_dataset_assignment ADD CONSTRAINT root_dataset_assignment_guid_key UNIQUE (guid);

CREATE SEQUENCE san.volume_id_seq AS integer;
CREATE TABLE san.volume (
    id   integer PRIMARY KEY DEFAULT nextval('san.volume_id_seq'),
    vdc  integer NOT NULL REFERENCES management.vdc (id),
    name varchar NOT NULL,
    size bigint NOT NULL,
    UNIQUE (vdc, name)
);
ALTER SEQUENCE san.volume_id_seq OWNED BY san.volume.id;

ALTER TABLE san.initiator_group ADD COLUMN vdc integer;
ALTER TABLE san.initiator_group ADD CONSTRAINT initiator_group_vdc_fkey FOREIGN KEY (vdc) REFERENCES management.vdc (id);
ALTER TABLE san.initiator_group ADD CONSTRAINT initiator_group_vdc_name_key UNIQUE (vdc, name);
CREATE INDEX initiator_group_vdc_idx ON san.initiator_group (vdc);
CREATE TABLE san.initiator_group_network (
    initiator_group integer NOT NULL REFERENCES san.initiator_group (id) ON DELETE CASCADE,
    network         cidr NOT NULL,
    PRIMARY KEY (initiator_group, network)
);

CREATE TABLE san.lun_mapping (
    target integer NOT NULL REFERENCES san.target (id) ON DELETE CASCADE,
    volume integer NOT NULL REFERENCES san.volume (id) ON DELETE CASCADE,
    lun_id integer NOT NULL,
    PRIMARY KEY (target, lun_id)
);

CREATE SEQUENCE san.auth_group_id_seq AS integer;
CREATE TABLE san.auth_group (
    id   integer PRIMARY KEY DEFAULT nextval('san.auth_group_id_seq'),
    vdc  integer NOT NULL REFERENCES management.vdc (id),
    name varchar NOT NULL,
    CONSTRAINT auth_group_vdc_name_key UNIQUE (vdc, name)
);
CREATE TABLE san.auth_secret (
    auth_group integer NOT NULL REFERENCES san.auth_group (id) ON DELETE CASCADE,
    username   varchar NOT NULL,
    secret     varchar NOT NULL,
    PRIMARY KEY (auth_group, username)
);
ALTER TABLE san.target ADD COLUMN auth_group integer;
ALTER TABLE san.target ADD CONSTRAINT target_auth_group_fkey FOREIGN KEY (auth_group) REFERENCES san.auth_group (id);

-- Tenant administrators see their vDC's storage pools.
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 1009) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (1009, 1) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13012, 'vdc.volume.create') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13012, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('vdc-create-volume') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13012 FROM management.method WHERE name = 'vdc-create-volume' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13012) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13012) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13012, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13013, 'san.initiator_group.list') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13013, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('iscsi-initiator-group-list') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13013 FROM management.method WHERE name = 'iscsi-initiator-group-list' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13013) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13013) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13013, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13014, 'san.initiator_group.get') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13014, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('iscsi-initiator-group-get') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13014 FROM management.method WHERE name = 'iscsi-initiator-group-get' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13014) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13014) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13014, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13015, 'san.initiator_group.create') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13015, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('iscsi-initiator-group-create') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13015 FROM management.method WHERE name = 'iscsi-initiator-group-create' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13015) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13015) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13015, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13016, 'san.initiator_group.set') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13016, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('iscsi-initiator-group-set') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13016 FROM management.method WHERE name = 'iscsi-initiator-group-set' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13016) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13016) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13016, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13017, 'san.initiator_group.delete') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13017, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('iscsi-initiator-group-delete') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13017 FROM management.method WHERE name = 'iscsi-initiator-group-delete' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13017) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13017) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13017, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13018, 'vdc.volume.map') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13018, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('vdc-volume-map') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13018 FROM management.method WHERE name = 'vdc-volume-map' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13018) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13018) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13018, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13019, 'vdc.volume.unmap') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13019, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('vdc-volume-unmap') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13019 FROM management.method WHERE name = 'vdc-volume-unmap' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13019) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13019) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13019, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13020, 'vdc.volume.get') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13020, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('vdc-volume-get') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13020 FROM management.method WHERE name = 'vdc-volume-get' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13020) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13020) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13020, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13021, 'san.auth_group.list') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13021, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('iscsi-auth-group-list') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13021 FROM management.method WHERE name = 'iscsi-auth-group-list' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13021) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13021) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13021, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13022, 'san.auth_group.get') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13022, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('iscsi-auth-group-get') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13022 FROM management.method WHERE name = 'iscsi-auth-group-get' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13022) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13022) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13022, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13023, 'san.auth_group.create') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13023, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('iscsi-auth-group-create') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13023 FROM management.method WHERE name = 'iscsi-auth-group-create' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13023) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13023) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13023, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13024, 'san.auth_group.set') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13024, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('iscsi-auth-group-set') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13024 FROM management.method WHERE name = 'iscsi-auth-group-set' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13024) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13024) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13024, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13025, 'san.target.set_auth') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13025, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('iscsi-target-set-auth') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13025 FROM management.method WHERE name = 'iscsi-target-set-auth' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13025) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13025) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13025, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13026, 'vdc.storage.iscsi_get') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13026, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('vdc-storage-iscsi-get') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13026 FROM management.method WHERE name = 'vdc-storage-iscsi-get' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13026) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13026) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13026, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13027, 'san.auth_group.delete') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13027, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('iscsi-auth-group-delete') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13027 FROM management.method WHERE name = 'iscsi-auth-group-delete' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13027) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13027) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13027, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES (13028, 'vdc.volume.delete') ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES (13028, 13) ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES ('vdc-volume-delete') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 13028 FROM management.method WHERE name = 'vdc-volume-delete' ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 13028) ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 13028) ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) SELECT 13028, id FROM management.scope_attribute ON CONFLICT DO NOTHING;
