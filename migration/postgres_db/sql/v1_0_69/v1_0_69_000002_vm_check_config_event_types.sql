INSERT INTO security.security_event_type (code, category, severity) VALUES ('vm.check_configuration_started', 'vm', 6) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('vm.check_configuration_failed', 'vm', 6) ON CONFLICT (code) DO NOTHING;
