INSERT INTO management.scope_attribute (id, name, self_referencing) VALUES
    (1, 'vdc', false),
    (2, 'user', true)
ON CONFLICT (id) DO NOTHING;
