INSERT INTO security.security_event_type (code, category, severity) VALUES ('os.boot', 'os', 6) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('os.shutdown', 'os', 6) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('os.shutdown_unclean', 'os', 6) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('os.kernel_panic', 'os', 6) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('vm.console_connected', 'os', 6) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('vm.console_connect_failed', 'os', 6) ON CONFLICT (code) DO NOTHING;
