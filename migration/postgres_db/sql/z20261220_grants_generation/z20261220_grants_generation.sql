-- One counter that every committed change of a caller's grants moves: the role, privilege and
-- scope tables, the method table they name, and the users they hang on. An instance keeps the
-- grants it read with the counter read in the same statement, and uses them again only while
-- the counter its request reads is still that value, so no request decides on grants older than
-- the last committed change, whichever instance or tool made it.
CREATE TABLE management.grants_generation (
    one boolean PRIMARY KEY DEFAULT true CHECK (one),
    n bigint NOT NULL
);
INSERT INTO management.grants_generation (one, n) VALUES (true, 1);

CREATE FUNCTION management.bump_grants_generation() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    UPDATE management.grants_generation SET n = n + 1;
    RETURN NULL;
END
$$;

DO $$
DECLARE
    t text;
BEGIN
    FOREACH t IN ARRAY ARRAY['a_role', 'privilege', 'method', 'method_privilege', 'privilege_scope',
                             'role_privilege', 'role_scopes', 'scope_attribute', 'user_role',
                             'user_role_scope'] LOOP
        EXECUTE format('CREATE TRIGGER grants_generation AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON management.%I '
                       'FOR EACH STATEMENT EXECUTE FUNCTION management.bump_grants_generation()', t);
    END LOOP;
END
$$;

-- A user's own columns are no part of his grants; his coming and going is, and the activity flag
-- is counted too. Logins and lock-outs write other columns and move nothing.
CREATE TRIGGER grants_generation AFTER INSERT OR DELETE OR UPDATE OF id, active ON management.an_user
    FOR EACH STATEMENT EXECUTE FUNCTION management.bump_grants_generation();
CREATE TRIGGER grants_generation_truncate AFTER TRUNCATE ON management.an_user
    FOR EACH STATEMENT EXECUTE FUNCTION management.bump_grants_generation();
