-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO management.cluster_options (an_option, value) VALUES
    ('feature.edge', '0')
ON CONFLICT (an_option) DO NOTHING;
INSERT INTO security.security_event_type (code, category_id, name_ru, severity_id) VALUES
    ('feature.gate-denied', 3, 'Запрос отклонён: функция отключена', 4)
ON CONFLICT (code) DO NOTHING;
-- End of the catalogue rows.
