-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO security.security_event_type (code, category_id, name_ru, severity_id) VALUES
    ('integrity.vm_config_violation', 6, 'Нарушение целостности конфигурации ВМ', 2),
    ('integrity.vm_config_read', 6, 'Конфигурация ВМ считана', 6),
    ('integrity.vm_config_read_skipped', 6, 'Считывание конфигурации ВМ пропущено', 5),
    ('integrity.vm_config_read_failed', 6, 'Ошибка считывания конфигурации ВМ', 4)
ON CONFLICT (code) DO NOTHING;
-- End of the catalogue rows.
