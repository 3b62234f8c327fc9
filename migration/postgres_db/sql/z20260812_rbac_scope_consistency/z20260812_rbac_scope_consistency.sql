-- Role management is unscoped; network and VM reads are scoped; vm-profiles needs no privilege of its own.
DELETE FROM management.privilege_scope WHERE privilege_id IN (7111, 7112, 7113, 7114);
DELETE FROM management.method_privilege
    WHERE privilege_id = 12000 AND method_id = (SELECT id FROM management.method WHERE name = 'vm-profiles');
INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (1104, 1), (2002, 1), (2002, 2)
ON CONFLICT DO NOTHING;
