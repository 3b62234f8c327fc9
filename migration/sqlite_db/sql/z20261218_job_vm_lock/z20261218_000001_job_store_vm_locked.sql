-- Whether the open command's request took the VM lock itself: its time-out unlocks the VM only
-- then. Rows written before read 0 and never unlock.
ALTER TABLE job_store ADD COLUMN vm_locked INTEGER NOT NULL DEFAULT 0;
