INSERT INTO management.cluster_options (an_option, value) VALUES ('feature.edge', '1') ON CONFLICT (an_option) DO NOTHING;
INSERT INTO security.security_event_type (code, category, severity) VALUES ('feature.gate-denied', 'auth', 4) ON CONFLICT (code) DO NOTHING;
