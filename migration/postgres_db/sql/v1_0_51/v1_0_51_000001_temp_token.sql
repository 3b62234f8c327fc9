CREATE TABLE management.temp_token (
    id         serial PRIMARY KEY,
    uid        integer NOT NULL REFERENCES management.an_user (id),
    token_hash varchar NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    expires_at timestamptz NOT NULL
);
CREATE INDEX temp_token_token_hash_idx ON management.temp_token (token_hash);
CREATE INDEX temp_token_uid_idx ON management.temp_token (uid);
ALTER TABLE management.an_user ADD COLUMN must_change_password boolean NOT NULL DEFAULT false;
