CREATE SEQUENCE management.temp_token_id_seq AS integer;
CREATE TABLE management.temp_token (
    id         integer NOT NULL DEFAULT nextval('management.temp_token_id_seq'),
    uid        integer NOT NULL,
    token_hash varchar NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    expires_at timestamptz NOT NULL,
    CONSTRAINT temp_token_pkey PRIMARY KEY (id),
    CONSTRAINT temp_token_uid_fkey FOREIGN KEY (uid) REFERENCES management.an_user (id)
);
ALTER SEQUENCE management.temp_token_id_seq OWNED BY management.temp_token.id;
CREATE INDEX temp_token_token_hash_idx ON management.temp_token (token_hash);
CREATE INDEX temp_token_uid_idx ON management.temp_token (uid);
ALTER TABLE management.an_user ADD COLUMN must_change_password boolean NOT NULL DEFAULT false;
-- Catalogue rows of this step: access rights, dictionaries, options.
-- The built-in administrator has no password yet: whoever sets one must replace it.
UPDATE management.an_user SET must_change_password = true WHERE id = 1;
-- End of the catalogue rows.
