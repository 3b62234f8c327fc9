-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (2, 3033)
ON CONFLICT DO NOTHING;
-- End of the catalogue rows.
