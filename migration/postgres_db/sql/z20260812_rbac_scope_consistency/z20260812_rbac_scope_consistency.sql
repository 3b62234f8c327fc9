-- Role management is unscoped; network and VM reads are scoped; vm-profiles needs no privilege of its own.
DELETE FROM management.privilege_scope WHERE privilege_id IN (7111, 7112, 7113, 7114);
DELETE FROM management.method_privilege
    WHERE privilege_id = 12000 AND method_id = (SELECT id FROM management.method WHERE name = 'vm-profiles');
INSERT INTO management.privilege_scope (privilege_id, attr_id)
    SELECT p.id, sa.id FROM management.privilege p CROSS JOIN management.scope_attribute sa
    WHERE p.id IN (1104, 2002) ON CONFLICT DO NOTHING;
