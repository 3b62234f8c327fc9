-- A claim lives as long as the journal row it guards: whatever removes journal rows removes their
-- claims in the same statement, so the claim table never outgrows the journal.
CREATE FUNCTION management.api_request_claim_purge() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM management.api_request_claim c USING removed_requests r WHERE c.id = r.id;
    RETURN NULL;
END
$$;
CREATE TRIGGER api_request_claim_purge AFTER DELETE ON management.api_request
    REFERENCING OLD TABLE AS removed_requests
    FOR EACH STATEMENT EXECUTE FUNCTION management.api_request_claim_purge();
