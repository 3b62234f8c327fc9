ALTER TABLE san.root_dataset_assignment ADD COLUMN teardown_state varchar;
