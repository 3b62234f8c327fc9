-- The security event log and its dictionaries.
CREATE SCHEMA IF NOT EXISTS security;

CREATE TABLE security.security_event_type (
    code        text PRIMARY KEY,
    category    text NOT NULL,
    severity    smallint NOT NULL,
    description text
);

CREATE TABLE security.security_event_log (
    id          bigserial PRIMARY KEY,
    ts          timestamptz NOT NULL DEFAULT now(),
    event_type  text NOT NULL REFERENCES security.security_event_type (code),
    uid         integer,
    source_ip   text,
    details     jsonb,
    prev_hash   text,
    hash        text NOT NULL
);
CREATE INDEX security_event_log_ts_idx ON security.security_event_log (ts);
INSERT INTO security.security_event_type (code, category, severity) VALUES ('auth.login_success', 'auth', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('auth.login_failure', 'auth', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('auth.account_locked', 'auth', 5) ON CONFLICT (code) DO NOTHING;
