-- The security event log and its dictionaries.
CREATE SCHEMA IF NOT EXISTS security;

CREATE TABLE security.event_category (
    id      smallint NOT NULL,
    code    text NOT NULL,
    name_ru text NOT NULL,
    CONSTRAINT event_category_pkey PRIMARY KEY (id),
    CONSTRAINT event_category_code_key UNIQUE (code)
);
INSERT INTO security.event_category (id, code, name_ru) VALUES
    (1, 'auth', 'Аутентификация'),
    (2, 'vm', 'Виртуальные машины'),
    (3, 'config', 'Конфигурация'),
    (4, 'role', 'Роли и права'),
    (5, 'system', 'Система'),
    (6, 'integrity', 'Целостность')
ON CONFLICT (id) DO NOTHING;

-- Ids are syslog severity numbers (0 = emergency ... 6 = info); thresholds compare them.
CREATE TABLE security.event_severity (
    id      smallint NOT NULL,
    code    text NOT NULL,
    name_ru text NOT NULL,
    level   smallint NOT NULL,
    CONSTRAINT event_severity_pkey PRIMARY KEY (id),
    CONSTRAINT event_severity_code_key UNIQUE (code)
);
INSERT INTO security.event_severity (id, code, name_ru, level) VALUES
    (0, 'emergency', 'Авария', 0),
    (1, 'alert', 'Тревога', 1),
    (2, 'critical', 'Критическое', 2),
    (3, 'error', 'Ошибка', 3),
    (4, 'warning', 'Предупреждение', 4),
    (5, 'notice', 'Уведомление', 5),
    (6, 'info', 'Информация', 6)
ON CONFLICT (id) DO NOTHING;

-- States of a chain verification run and of its workers.
CREATE TABLE security.verification_status (
    id   smallint NOT NULL,
    name text NOT NULL,
    CONSTRAINT verification_status_pkey PRIMARY KEY (id)
);
INSERT INTO security.verification_status (id, name) VALUES
    (1, 'none'), (2, 'running'), (3, 'completed'), (4, 'failed'), (5, 'chain broken'), (6, 'cancelled'),
    (7, 'waiting')
ON CONFLICT (id) DO NOTHING;

-- Event types; the writer falls back to category 3 for codes it does not know.
CREATE TABLE security.security_event_type (
    code        text NOT NULL,
    category_id smallint NOT NULL,
    name_ru     text NOT NULL,
    severity_id smallint NOT NULL,
    CONSTRAINT security_event_type_pkey PRIMARY KEY (code),
    CONSTRAINT security_event_type_category_id_fkey FOREIGN KEY (category_id) REFERENCES security.event_category (id),
    CONSTRAINT security_event_type_severity_id_fkey FOREIGN KEY (severity_id) REFERENCES security.event_severity (id)
);

-- The hash-chained log. The writer draws the id from the sequence itself. Type, category and
-- severity carry no keys: unknown types are stored with a fallback and old rows must stay
-- verifiable after a catalogue row goes away. details stays json so the stored text is exactly
-- what was hashed.
CREATE SEQUENCE security.security_event_log_id_seq AS bigint;
CREATE TABLE security.security_event_log (
    id          bigint NOT NULL DEFAULT nextval('security.security_event_log_id_seq'),
    event_uuid  uuid NOT NULL,
    ts          timestamptz NOT NULL,
    event_type  text NOT NULL,
    category_id smallint NOT NULL,
    severity_id smallint NOT NULL,
    user_id     integer,
    username    text,
    object_type text,
    object_id   text,
    object_name text,
    result      text NOT NULL,
    details     json,
    remote_ip   inet,
    request_id  uuid,
    record_hash text,
    CONSTRAINT security_event_log_pkey PRIMARY KEY (id)
);
ALTER SEQUENCE security.security_event_log_id_seq OWNED BY security.security_event_log.id;
CREATE INDEX security_event_log_ts_idx ON security.security_event_log (ts);
CREATE INDEX security_event_log_event_type_request_idx ON security.security_event_log (event_type, request_id);
CREATE INDEX security_event_log_user_id_idx ON security.security_event_log (user_id);
CREATE INDEX security_event_log_severity_idx ON security.security_event_log (severity_id);

-- Per-user acknowledgements; they go with the archived events.
CREATE TABLE security.security_event_ack (
    user_id  integer NOT NULL,
    event_id bigint NOT NULL,
    CONSTRAINT security_event_ack_pkey PRIMARY KEY (user_id, event_id),
    CONSTRAINT security_event_ack_event_id_fkey FOREIGN KEY (event_id)
        REFERENCES security.security_event_log (id) ON DELETE CASCADE
);
CREATE INDEX security_event_ack_event_id_idx ON security.security_event_ack (event_id);

-- Chain verification runs; at most one may be running (status 2) at a time. broken_id has no
-- key: archiving removes log rows.
CREATE SEQUENCE security.chain_verification_id_seq AS bigint;
CREATE TABLE security.chain_verification (
    id              bigint NOT NULL DEFAULT nextval('security.chain_verification_id_seq'),
    status          smallint NOT NULL,
    started_at      timestamptz NOT NULL DEFAULT now(),
    completed_at    timestamptz,
    initiator       integer,
    started_by_name text,
    total_records   bigint NOT NULL,
    checked_records bigint NOT NULL DEFAULT 0,
    num_workers     smallint NOT NULL,
    chunk_size      bigint NOT NULL,
    broken_id       bigint,
    CONSTRAINT chain_verification_pkey PRIMARY KEY (id),
    CONSTRAINT chain_verification_status_fkey FOREIGN KEY (status) REFERENCES security.verification_status (id)
);
ALTER SEQUENCE security.chain_verification_id_seq OWNED BY security.chain_verification.id;
CREATE UNIQUE INDEX chain_verification_running_uniq ON security.chain_verification (status) WHERE status = 2;

-- Archive and e-mail settings; absent keys take built-in defaults.
CREATE TABLE security.archive_settings (
    key   text NOT NULL,
    value text NOT NULL,
    CONSTRAINT archive_settings_pkey PRIMARY KEY (key)
);

CREATE TABLE security.email_settings (
    key   text NOT NULL,
    value text NOT NULL,
    CONSTRAINT email_settings_pkey PRIMARY KEY (key)
);
-- Catalogue rows of this step: access rights, dictionaries, options.
INSERT INTO security.security_event_type (code, category_id, name_ru, severity_id) VALUES
    ('auth.login.success', 1, 'Успешный вход в систему', 6),
    ('auth.login.failure', 1, 'Неудачная попытка входа', 4),
    ('auth.logout', 1, 'Выход из системы', 6),
    ('auth.account_locked', 1, 'Учётная запись заблокирована', 4),
    ('auth.account_unlocked', 1, 'Учётная запись разблокирована', 5),
    ('auth.password_changed', 1, 'Пароль изменён', 5),
    ('vm.created', 2, 'ВМ создана', 5),
    ('vm.deleted', 2, 'ВМ удалена', 5),
    ('vm.started', 2, 'ВМ запущена', 6),
    ('vm.stopped', 2, 'ВМ остановлена', 6),
    ('vm.config_changed', 2, 'Конфигурация ВМ изменена', 5),
    ('vm.console_access', 2, 'Доступ к консоли ВМ', 4),
    ('vm.migrated', 2, 'ВМ перенесена', 5),
    ('vm.suspended', 2, 'ВМ приостановлена', 6),
    ('vm.resumed', 2, 'ВМ возобновлена', 6),
    ('vm.snapshot_created', 2, 'Снимок ВМ создан', 6),
    ('vm.snapshot_deleted', 2, 'Снимок ВМ удалён', 6),
    ('role.assigned', 4, 'Роль назначена', 5),
    ('role.deassigned', 4, 'Роль отозвана', 5),
    ('role.created', 4, 'Роль создана', 5),
    ('role.modified', 4, 'Роль изменена', 5),
    ('role.deleted', 4, 'Роль удалена', 5),
    ('user.created', 1, 'Пользователь создан', 5),
    ('user.deleted', 1, 'Пользователь удалён', 5),
    ('user.modified', 1, 'Пользователь изменён', 5),
    ('auth.access_control_changed', 1, 'Изменены ограничения доступа', 5),
    ('config.vdc_created', 3, 'Виртуальный ЦОД создан', 5),
    ('config.vdc_deleted', 3, 'Виртуальный ЦОД удалён', 5),
    ('config.vdc_modified', 3, 'Виртуальный ЦОД изменён', 5),
    ('config.network_created', 3, 'Сеть создана', 5),
    ('config.network_deleted', 3, 'Сеть удалена', 5),
    ('config.network_modified', 3, 'Сеть изменена', 5),
    ('config.node_modified', 3, 'Конфигурация узла изменена', 5),
    ('config.edge_created', 3, 'Пограничный маршрутизатор создан', 5),
    ('config.edge_deleted', 3, 'Пограничный маршрутизатор удалён', 5),
    ('config.edge_modified', 3, 'Пограничный маршрутизатор изменён', 5),
    ('config.security_settings_changed', 3, 'Изменены настройки безопасности', 4),
    ('system.service_started', 5, 'Служба запущена', 5),
    ('system.service_stopped', 5, 'Служба остановлена', 5),
    ('system.cluster_state_changed', 5, 'Состояние кластера изменено', 5),
    ('system.archive_completed', 5, 'Архивирование журнала завершено', 6),
    ('system.disk_space_low', 5, 'Мало места на диске', 4),
    ('system.disk_space_exhausted', 5, 'Место на диске исчерпано', 2),
    ('integrity.file_violation', 6, 'Нарушение целостности файла', 2),
    ('integrity.config_violation', 6, 'Нарушение целостности конфигурации', 2),
    ('integrity.manifest_invalid', 6, 'Недействительный манифест', 3),
    ('integrity.log_chain_broken', 6, 'Нарушена цепочка журнала безопасности', 1),
    ('integrity.check_passed', 6, 'Проверка целостности пройдена', 6),
    ('disk.spared', 5, 'Диск переведён в резерв', 5),
    ('disk.spared_forced', 5, 'Диск принудительно переведён в резерв', 4),
    ('disk.unspared', 5, 'Диск выведен из резерва', 5),
    ('disk.used', 5, 'Диск включён в пул', 5),
    ('disk.unused', 5, 'Диск выведен из пула', 5),
    ('disk.replaced', 5, 'Диск заменён', 5),
    ('disk.replace_timed_out', 5, 'Истекло время замены диска', 3),
    ('disk.led', 5, 'Изменён индикатор диска', 6),
    ('disk.auto_replaced', 5, 'Диск заменён автоматически', 4),
    ('disk.degraded', 5, 'Диск в деградированном состоянии', 3)
ON CONFLICT (code) DO NOTHING;
-- End of the catalogue rows.
