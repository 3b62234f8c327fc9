-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO security.security_event_type (code, category_id, name_ru, severity_id) VALUES
    ('os.ssh_login_success', 1, 'Успешный вход по SSH', 6),
    ('os.ssh_login_failure', 1, 'Неудачный вход по SSH', 4),
    ('os.sysctl_changed', 3, 'Изменён параметр ядра', 5),
    ('os.user_local_created', 1, 'Создан локальный пользователь ОС', 5),
    ('os.user_local_deleted', 1, 'Удалён локальный пользователь ОС', 5)
ON CONFLICT (code) DO NOTHING;
-- End of the catalogue rows.
