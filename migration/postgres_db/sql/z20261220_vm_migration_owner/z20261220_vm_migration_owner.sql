-- Which dispatcher instance drives a migration: after a restart an instance resumes only the
-- migrations it owns, or those whose owner left them unchanged for longer than a live owner would.
ALTER TABLE vm.migration_state ADD COLUMN owner text;
