-- NVMe disks sit in no enclosure.
ALTER TABLE storage.physical_disk ALTER COLUMN enclosure_id DROP NOT NULL;
