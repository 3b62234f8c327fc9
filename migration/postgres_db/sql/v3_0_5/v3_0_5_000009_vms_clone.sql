ALTER TABLE vm.machine ADD COLUMN cloned_from integer;
CREATE INDEX machine_cloned_from_idx ON vm.machine (cloned_from);
-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.method (name) VALUES
    ('vms-clone')
ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id)
    SELECT m.id, v.privilege_id FROM management.method m, (VALUES
        ('vms-clone', 1000)
    ) AS v (name, privilege_id) WHERE m.name = v.name
ON CONFLICT DO NOTHING;
-- End of the catalogue rows.
