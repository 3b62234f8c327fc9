-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO security.security_event_type (code, category_id, name_ru, severity_id) VALUES
    ('system.service_stopped_unclean', 5, 'Служба остановлена некорректно', 3)
ON CONFLICT (code) DO NOTHING;
-- End of the catalogue rows.
