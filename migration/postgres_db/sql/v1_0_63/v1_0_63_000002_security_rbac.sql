-- Access to the security settings and the security event log.
-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.privilege (id, name) VALUES
    (9001, 'auth.security_settings.full'),
    (9002, 'auth.security_settings.modify'),
    (9010, 'security.log.view'),
    (9011, 'security.log.acknowledge'),
    (9012, 'security.log.export'),
    (9013, 'security.archive.settings'),
    (9014, 'security.log.verify'),
    (9015, 'security.notify.settings')
ON CONFLICT (id) DO NOTHING;
INSERT INTO management.privilege_category (privilege_id, category_id) VALUES
    (9001, 9),
    (9002, 9),
    (9010, 9),
    (9011, 9),
    (9012, 9),
    (9013, 9),
    (9014, 9),
    (9015, 9)
ON CONFLICT DO NOTHING;
INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
    (1, 9001),
    (1, 9002),
    (1, 9010),
    (1, 9011),
    (1, 9012),
    (1, 9013),
    (1, 9014),
    (1, 9015)
ON CONFLICT DO NOTHING;
INSERT INTO management.method (name) VALUES
    ('auth-security-settings-get'),
    ('auth-security-settings-set'),
    ('security-event-acknowledge'),
    ('security-event-archive-export'),
    ('security-event-archive-list'),
    ('security-event-archive-settings-get'),
    ('security-event-archive-settings-set'),
    ('security-event-critical-count'),
    ('security-event-export'),
    ('security-event-get'),
    ('security-event-list'),
    ('security-event-log-status'),
    ('security-event-log-verify'),
    ('security-event-notify-settings-get'),
    ('security-event-notify-settings-set'),
    ('security-event-types'),
    ('security-verification-statuses')
ON CONFLICT (name) DO NOTHING;
INSERT INTO management.method_privilege (method_id, privilege_id)
    SELECT m.id, v.privilege_id FROM management.method m, (VALUES
        ('auth-security-settings-get', 7100),
        ('auth-security-settings-get', 9001),
        ('auth-security-settings-set', 9002),
        ('security-event-acknowledge', 9011),
        ('security-event-archive-export', 9012),
        ('security-event-archive-list', 9012),
        ('security-event-archive-settings-get', 9013),
        ('security-event-archive-settings-set', 9013),
        ('security-event-critical-count', 9010),
        ('security-event-export', 9012),
        ('security-event-get', 9010),
        ('security-event-list', 9010),
        ('security-event-log-status', 9014),
        ('security-event-log-verify', 9014),
        ('security-event-notify-settings-get', 9015),
        ('security-event-notify-settings-set', 9015),
        ('security-event-types', 9010),
        ('security-verification-statuses', 9014)
    ) AS v (name, privilege_id) WHERE m.name = v.name
ON CONFLICT DO NOTHING;
-- End of the catalogue rows.
