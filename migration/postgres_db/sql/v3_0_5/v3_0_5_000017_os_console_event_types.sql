-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO security.security_event_type (code, category_id, name_ru, severity_id) VALUES
    ('vm.console_connected', 2, 'Подключение к консоли ВМ', 6),
    ('vm.console_connect_failed', 2, 'Ошибка подключения к консоли ВМ', 4),
    ('os.boot', 5, 'Загрузка узла', 5),
    ('os.shutdown', 5, 'Выключение узла', 5),
    ('os.shutdown_unclean', 5, 'Некорректное выключение узла', 3),
    ('os.kernel_panic', 5, 'Аварийная остановка ядра', 2)
ON CONFLICT (code) DO NOTHING;
-- End of the catalogue rows.
