-- Every row of the security event log carries its link in the hash chain. Rows written before
-- this rule (a hash could be left empty) keep their NULL, which verification reports as a break;
-- from now on a row without a hash is refused.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM security.security_event_log WHERE record_hash IS NULL) THEN
        ALTER TABLE security.security_event_log
            ADD CONSTRAINT security_event_log_record_hash_present CHECK (record_hash IS NOT NULL) NOT VALID;
    ELSE
        ALTER TABLE security.security_event_log ALTER COLUMN record_hash SET NOT NULL;
    END IF;
END
$$;
