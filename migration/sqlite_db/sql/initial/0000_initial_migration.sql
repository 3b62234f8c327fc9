-- Request stores of the dispatcher. Cut into statements line by line at run time:
-- a statement ends at a line ending in ";", comments take whole lines only.
-- Tables are not STRICT: readers tolerate (and tests store) values of another type.

-- Agent jobs of a client request.
CREATE TABLE IF NOT EXISTS job_store (
    rpc_id      TEXT    NOT NULL UNIQUE,
    method      TEXT    NOT NULL,
    reply_to    TEXT    NOT NULL DEFAULT '',
    sync        INTEGER NOT NULL DEFAULT 0,
    ts          INTEGER,
    processed   INTEGER NOT NULL DEFAULT 0,
    required    INTEGER NOT NULL DEFAULT 0,
    errors      INTEGER NOT NULL DEFAULT 0,
    node_list   TEXT    NOT NULL DEFAULT '[]',
    parent      TEXT,
    service_id  INTEGER,
    internal    TEXT,
    edge_id     TEXT,
    vm_id       INTEGER,
    uid         INTEGER,
    cm_role     INTEGER,
    gi          TEXT,
    vdc_id      INTEGER
);
CREATE INDEX IF NOT EXISTS job_store_parent_idx ON job_store (parent);

-- VM agent requests.
CREATE TABLE IF NOT EXISTS vireq_store (
    rpc_id          TEXT    NOT NULL UNIQUE,
    method          TEXT    NOT NULL,
    hw_version      INTEGER NOT NULL,
    api_version     INTEGER NOT NULL,
    vm_id           INTEGER,
    params          TEXT,
    reply           TEXT,
    jobs_processed  INTEGER NOT NULL DEFAULT 0,
    jobs_required   INTEGER NOT NULL DEFAULT 0,
    jobs_done       INTEGER NOT NULL DEFAULT 0,
    jobs2run        INTEGER NOT NULL DEFAULT 0,
    upper_id        TEXT,
    parent          TEXT,
    svc_parent      TEXT,
    svc_data        TEXT,
    pool_guid       TEXT,
    pool_name       TEXT,
    ts              INTEGER
);
CREATE INDEX IF NOT EXISTS vireq_store_upper_id_idx ON vireq_store (upper_id);
CREATE INDEX IF NOT EXISTS vireq_store_parent_idx ON vireq_store (parent);
CREATE INDEX IF NOT EXISTS vireq_store_vm_id_idx ON vireq_store (vm_id, method, ts);

-- Node-side requests; node_list is a JSON object {host: 0}.
CREATE TABLE IF NOT EXISTS nodereq_store (
    rpc_id       TEXT    NOT NULL UNIQUE,
    method       TEXT    NOT NULL,
    params       TEXT,
    response     TEXT,
    nodes        INTEGER,
    node_list    TEXT,
    single_node  INTEGER,
    ts           INTEGER
);
CREATE INDEX IF NOT EXISTS nodereq_store_method_ts_idx ON nodereq_store (method, ts);

-- Network agent requests; node_list is a JSON array of host names.
CREATE TABLE IF NOT EXISTS netreq_store (
    rpc_id          TEXT    NOT NULL UNIQUE,
    method          TEXT    NOT NULL,
    params          TEXT    NOT NULL,
    response        TEXT,
    jobs_processed  INTEGER NOT NULL DEFAULT 0,
    jobs_required   INTEGER NOT NULL DEFAULT 0,
    node_list       TEXT    NOT NULL,
    ts              INTEGER
);

-- Target requests: scanned, counted and purged with the other stores.
CREATE TABLE IF NOT EXISTS tgtreq_store (
    rpc_id  TEXT    NOT NULL UNIQUE,
    ts      INTEGER
);
