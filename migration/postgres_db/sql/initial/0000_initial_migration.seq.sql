-- Machine ids start above the range reserved for imported machines.
SELECT setval('vm.machine_id_seq', GREATEST(1000, (SELECT COALESCE(max(id), 0) + 1 FROM vm.machine)), false);
-- User ids 0-9 are built-in accounts; vDC 1 is the system tenant.
SELECT setval('management.an_user_id_seq', GREATEST(10, (SELECT COALESCE(max(id), 0) + 1 FROM management.an_user)), false);
SELECT setval('management.vdc_id_seq', GREATEST(2, (SELECT COALESCE(max(id), 0) + 1 FROM management.vdc)), false);
