INSERT INTO security.security_event_type (code, category, severity) VALUES ('system.service_stopped_unclean', 'system', 4) ON CONFLICT (code) DO NOTHING;
