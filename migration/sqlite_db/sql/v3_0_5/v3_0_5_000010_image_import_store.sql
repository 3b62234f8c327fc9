-- The image-import queue; ts in milliseconds, set on the first insert only.
CREATE TABLE IF NOT EXISTS image_import_store (
    rpc_id  TEXT    NOT NULL UNIQUE,
    status  TEXT    NOT NULL,
    data    TEXT    NOT NULL,
    ts      INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS image_import_store_status_ts_idx ON image_import_store (status, ts);

-- Dependencies of imported images, kept beside the queue.
CREATE TABLE IF NOT EXISTS image_dependencies_store (
    rpc_id  TEXT    NOT NULL UNIQUE,
    data    TEXT    NOT NULL,
    ts      INTEGER NOT NULL
);
