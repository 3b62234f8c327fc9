-- The portal groups a tenant's storage teardown still has to remove. They are known only through
-- the maps of the tenant's target, which go before them: recorded with the teardown's mark, so
-- that a deletion interrupted after the target still finds them when it is repeated, and each
-- struck off once it is removed (or kept for another target that still exports through it).
ALTER TABLE san.root_dataset_assignment ADD COLUMN teardown_portal_groups integer[];
