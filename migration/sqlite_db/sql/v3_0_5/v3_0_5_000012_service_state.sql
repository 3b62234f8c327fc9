-- The service lifecycle marker: one row (id 1), 'running' while the dispatcher runs and
-- 'stopped' after an orderly stop.
CREATE TABLE IF NOT EXISTS service_state (
    id          INTEGER PRIMARY KEY,
    state       TEXT    NOT NULL,
    started_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL
);
