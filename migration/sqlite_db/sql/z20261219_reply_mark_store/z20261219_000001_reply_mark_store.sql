-- The replied marks an orderly stop could not write to PostgreSQL, one row per journal row id
-- (`ts` in Unix seconds, when the stop kept it). Their replies went out, so the next start marks
-- those rows replied and drops them here.
CREATE TABLE IF NOT EXISTS reply_mark_store (
    id  TEXT    PRIMARY KEY,
    ts  INTEGER NOT NULL
);
