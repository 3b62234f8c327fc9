INSERT INTO security.security_event_type (code, category, severity) VALUES ('os.ssh_login_success', 'os', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('os.ssh_login_failure', 'os', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('os.sysctl_changed', 'os', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('os.user_local_created', 'os', 5) ON CONFLICT (code) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('os.user_local_deleted', 'os', 5) ON CONFLICT (code) DO NOTHING;
