ALTER TABLE auth_creds.asswords ADD COLUMN password_hmac VARCHAR(96) DEFAULT NULL;
