-- Lockout policy and password rules; exactly one row.
CREATE TABLE management.auth_security_settings (
    id                             integer PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    max_failed_attempts            integer NOT NULL DEFAULT 5,
    failed_attempts_window_minutes integer NOT NULL DEFAULT 15,
    lockout_duration_minutes       integer NOT NULL DEFAULT 30,
    password_min_length            integer NOT NULL DEFAULT 8,
    password_require_uppercase     boolean NOT NULL DEFAULT true,
    password_require_lowercase     boolean NOT NULL DEFAULT true,
    password_require_digits        boolean NOT NULL DEFAULT true,
    password_require_special       boolean NOT NULL DEFAULT false
);
-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.auth_security_settings (id) VALUES
    (1)
ON CONFLICT DO NOTHING;
-- End of the catalogue rows.
