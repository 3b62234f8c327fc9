-- Machine ids start above the range reserved for imported machines.
SELECT setval('vm.machine_id_seq', GREATEST(1000, (SELECT COALESCE(max(id), 0) FROM vm.machine)));
