-- One claim per client request id: a second delivery of the same request is recognised.
CREATE TABLE management.api_request_claim (
    id uuid PRIMARY KEY,
    ts timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX api_request_claim_ts_idx ON management.api_request_claim (ts);
