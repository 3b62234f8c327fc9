ALTER TABLE vm.machine ADD COLUMN nvme boolean NOT NULL DEFAULT false;
