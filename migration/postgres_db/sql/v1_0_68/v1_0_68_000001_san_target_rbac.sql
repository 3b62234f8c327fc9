-- Tenant unified storage: the portal groups' pool and the rights of the SAN methods.
ALTER TABLE san.portal_group ADD COLUMN pool numeric(20, 0);
-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.category (id, name) VALUES
    (13, 'Unified storage')
ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege (id, name) VALUES
    (13000, 'vdc_storage.enable'),
    (13004, 'iscsi.portal_group.create'),
    (13005, 'iscsi.portal_group.delete'),
    (13006, 'iscsi.portal_group.get'),
    (13007, 'iscsi.portal_group.list'),
    (13009, 'vdc_storage.iscsi_configure'),
    (13010, 'vdc_storage.get'),
    (13011, 'vdc_storage.list')
ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES
    (13000, 13),
    (13004, 13),
    (13005, 13),
    (13006, 13),
    (13007, 13),
    (13009, 13),
    (13010, 13),
    (13011, 13)
ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (1, 13000),
    (1, 13004),
    (1, 13005),
    (1, 13006),
    (1, 13007),
    (1, 13009),
    (1, 13010),
    (1, 13011)
ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES
    ('vdc-storage-enable'),
    ('vdc-storage-get'),
    ('vdc-storage-iscsi-configure'),
    ('vdc-storage-list'),
    ('iscsi-portal-group-create'),
    ('iscsi-portal-group-delete'),
    ('iscsi-portal-group-get'),
    ('iscsi-portal-group-list')
ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id)
    SELECT m.id, v.privilege_id FROM management.method m, (VALUES
        ('vdc-storage-enable', 13000),
        ('vdc-storage-get', 13010),
        ('vdc-storage-iscsi-configure', 13009),
        ('vdc-storage-list', 13011),
        ('iscsi-portal-group-create', 13004),
        ('iscsi-portal-group-delete', 13005),
        ('iscsi-portal-group-get', 13006),
        ('iscsi-portal-group-list', 13007)
    ) AS v (name, privilege_id) WHERE m.name = v.name
ON CONFLICT DO NOTHING;
INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES
    (13010, 1),
    (13011, 1)
ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (2, 13010),
    (2, 13011)
ON CONFLICT DO NOTHING;
INSERT INTO management.cluster_options (an_option, value) VALUES
    ('feature.unified_storage', '0')
ON CONFLICT (an_option) DO NOTHING;
-- End of the catalogue rows.
