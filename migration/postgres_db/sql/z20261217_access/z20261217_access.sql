-- Two logins within one microsecond must both be recorded: the authentication event log gets a
-- surrogate key, and the time stamp becomes an ordinary indexed column.
ALTER TABLE management.auth_event_log DROP CONSTRAINT auth_event_log_pkey;
ALTER TABLE management.auth_event_log ADD COLUMN entry_id bigint GENERATED ALWAYS AS IDENTITY;
ALTER TABLE management.auth_event_log ADD CONSTRAINT auth_event_log_pkey PRIMARY KEY (entry_id);
CREATE INDEX auth_event_log_ts_idx ON management.auth_event_log (ts);
