ALTER TABLE san.root_dataset_assignment ADD COLUMN reserved_at timestamptz NOT NULL DEFAULT now();
