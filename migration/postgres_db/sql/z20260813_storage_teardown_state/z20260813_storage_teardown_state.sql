ALTER TABLE san.root_dataset_assignment ADD COLUMN teardown_state text
    CONSTRAINT root_dataset_assignment_teardown_state_check CHECK (teardown_state IN ('in_progress', 'interrupted'));
