-- The disk space a VM creation holds against its vDC's storage quota from the moment its rows
-- are committed until the storage agent has registered its disks (the VM then has a root
-- dataset and its disks count as the vDC's used space). The creation of a vDC checks the quota
-- and writes its hold under one lock, so concurrent creations cannot pass the quota together.
CREATE TABLE vm.create_space_hold (
    vm_id integer NOT NULL PRIMARY KEY,
    vdc integer NOT NULL,
    space_gb bigint NOT NULL,
    created timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX create_space_hold_vdc_idx ON vm.create_space_hold (vdc);
