INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (2, 3033) ON CONFLICT DO NOTHING;
