ALTER TABLE vm.machine ADD COLUMN cloned_from integer;
CREATE INDEX machine_cloned_from_idx ON vm.machine (cloned_from);
INSERT INTO management.method (name) VALUES ('vms-clone') ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id) SELECT id, 1101 FROM management.method WHERE name = 'vms-clone' ON CONFLICT DO NOTHING;
