ALTER TABLE auth_creds.asswords DROP COLUMN IF EXISTS password_hmac;
