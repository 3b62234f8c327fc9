-- Physical-disk lifecycle: spare, in use, replaced.
-- No key from lifecycle to the map: the rollback drops the map and leaves the disks alone.
ALTER TABLE storage.physical_disk
    ADD COLUMN lifecycle integer,
    ADD COLUMN ctl_serial text,
    ADD COLUMN spare_magic boolean NOT NULL DEFAULT false;
CREATE INDEX physical_disk_node_ctl_serial_idx ON storage.physical_disk (node_id, ctl_serial);
CREATE INDEX physical_disk_ctl_serial_idx ON storage.physical_disk (ctl_serial);
CREATE TABLE storage.disk_lifecycle_map (
    id   integer PRIMARY KEY,
    name text NOT NULL CONSTRAINT disk_lifecycle_map_name_key UNIQUE
);
-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.privilege (id, name) VALUES
    (5203, 'pd.spare'),
    (5204, 'pd.pool_membership'),
    (5205, 'pd.info'),
    (5206, 'pd.pools_status')
ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES
    (5203, 5),
    (5204, 5),
    (5205, 5),
    (5206, 5)
ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (1, 5203),
    (1, 5204),
    (1, 5205),
    (1, 5206)
ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES
    ('pd-info'),
    ('pd-pools-status'),
    ('pd-replace'),
    ('pd-spare'),
    ('pd-unspare'),
    ('pd-unuse'),
    ('pd-use')
ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id)
    SELECT m.id, v.privilege_id FROM management.method m, (VALUES
        ('pd-info', 5205),
        ('pd-pools-status', 5206),
        ('pd-replace', 5204),
        ('pd-spare', 5203),
        ('pd-unspare', 5203),
        ('pd-unuse', 5204),
        ('pd-use', 5204)
    ) AS v (name, privilege_id) WHERE m.name = v.name
ON CONFLICT DO NOTHING;
INSERT INTO storage.disk_lifecycle_map (id, name) VALUES
    (1, 'ZFS-POOL'),
    (2, 'SPARE'),
    (3, 'UNUSED')
ON CONFLICT DO NOTHING;
-- End of the catalogue rows.
