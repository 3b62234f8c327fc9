-- Which dispatcher instance runs an image import, under which run, and when it last showed
-- progress: start-up recovery and the stale sweep settle only their own instance's imports, or
-- ones their owner left untouched for longer than a live owner would.
CREATE TABLE vm.image_import_run (
    os_profile_id uuid NOT NULL,
    rpc_id        text NOT NULL,
    owner         text NOT NULL,
    epoch         bigint NOT NULL DEFAULT 0,
    touched_at    timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT image_import_run_pkey PRIMARY KEY (os_profile_id),
    CONSTRAINT image_import_run_os_profile_fkey FOREIGN KEY (os_profile_id) REFERENCES vm.os_profile (id) ON DELETE CASCADE
);
CREATE INDEX image_import_run_rpc_id_idx ON vm.image_import_run (rpc_id);
-- The last job epoch each instance handed out: epochs only grow, across restarts and clock steps.
CREATE TABLE vm.image_import_epoch (
    owner      text NOT NULL,
    last_epoch bigint NOT NULL,
    CONSTRAINT image_import_epoch_pkey PRIMARY KEY (owner)
);
