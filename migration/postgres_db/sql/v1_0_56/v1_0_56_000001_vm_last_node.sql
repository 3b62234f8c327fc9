ALTER TABLE vm.machine ADD COLUMN last_node integer;
