-- Base schemas and tables of the cluster database. Later steps extend them; each object that a
-- later step's rollback restores (plain unique index on vlan_id, integer OS-profile key, ...) is
-- created here in its original form.

CREATE SCHEMA IF NOT EXISTS management;
CREATE SCHEMA IF NOT EXISTS auth_creds;
CREATE SCHEMA IF NOT EXISTS vm;
CREATE SCHEMA IF NOT EXISTS storage;
CREATE SCHEMA IF NOT EXISTS network;
CREATE SCHEMA IF NOT EXISTS san;
CREATE SCHEMA IF NOT EXISTS node;

-- Cluster-wide options, loaded once at start-up.
CREATE TABLE management.cluster_options (
    an_option text PRIMARY KEY,
    value     text
);

CREATE TABLE management.vdc (
    id   serial PRIMARY KEY,
    name varchar NOT NULL
);

-- Users, roles and the access rights of methods.
CREATE TABLE management.a_role (
    id          serial PRIMARY KEY,
    name        varchar NOT NULL,
    creator     integer,
    created_ts  timestamptz NOT NULL DEFAULT now(),
    modified_ts timestamptz
);

CREATE TABLE management.an_user (
    id          serial PRIMARY KEY,
    name        text CONSTRAINT an_user_unique_name UNIQUE,
    fullname    text,
    user_params jsonb,
    active      boolean NOT NULL DEFAULT true,
    created     timestamptz NOT NULL DEFAULT now(),
    modified    timestamptz,
    req_log     boolean NOT NULL DEFAULT false,
    gi_account  boolean NOT NULL DEFAULT false
);

CREATE TABLE management.user_role (
    user_id    integer NOT NULL REFERENCES management.an_user (id),
    role_id    integer NOT NULL REFERENCES management.a_role (id),
    granted_ts timestamp NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
    PRIMARY KEY (user_id, role_id)
);
CREATE INDEX user_role_role_id_idx ON management.user_role (role_id);

CREATE TABLE management.category (
    id   integer PRIMARY KEY,
    name varchar NOT NULL
);

CREATE TABLE management.privilege (
    id   integer PRIMARY KEY,
    name varchar NOT NULL
);

CREATE TABLE management.privilege_category (
    privilege_id integer NOT NULL REFERENCES management.privilege (id),
    category_id  integer NOT NULL REFERENCES management.category (id),
    PRIMARY KEY (privilege_id, category_id)
);

CREATE TABLE management.method (
    id   serial PRIMARY KEY,
    name varchar NOT NULL CONSTRAINT method_name_key UNIQUE
);

CREATE TABLE management.method_privilege (
    method_id    integer NOT NULL REFERENCES management.method (id),
    privilege_id integer NOT NULL REFERENCES management.privilege (id),
    PRIMARY KEY (method_id, privilege_id)
);
CREATE INDEX method_privilege_privilege_id_idx ON management.method_privilege (privilege_id);

CREATE TABLE management.role_privilege (
    role_id      integer NOT NULL REFERENCES management.a_role (id),
    privilege_id integer NOT NULL REFERENCES management.privilege (id),
    PRIMARY KEY (role_id, privilege_id)
);
CREATE INDEX role_privilege_privilege_id_idx ON management.role_privilege (privilege_id);

-- Journal of client requests.
CREATE TABLE management.api_request (
    id     uuid PRIMARY KEY,
    method varchar NOT NULL,
    uid    integer,
    params jsonb,
    reply  jsonb,
    ts     timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE auth_creds.asswords (
    uid           integer PRIMARY KEY REFERENCES management.an_user (id),
    password_hash text NOT NULL
);

-- Nodes.
CREATE TABLE node.node (
    id   integer PRIMARY KEY,
    name text NOT NULL UNIQUE
);

-- Virtual machines; the OS-profile key is an integer here.
CREATE TABLE vm.status (
    id   integer PRIMARY KEY,
    name varchar NOT NULL
);

CREATE TABLE vm.os_name (
    id   integer PRIMARY KEY,
    name varchar NOT NULL
);

CREATE SEQUENCE vm.os_profile_id_seq AS integer;
CREATE TABLE vm.os_profile (
    id      integer NOT NULL DEFAULT nextval('vm.os_profile_id_seq'),
    name    varchar NOT NULL,
    os_name integer NOT NULL,
    CONSTRAINT os_profile_pkey PRIMARY KEY (id)
);
ALTER SEQUENCE vm.os_profile_id_seq OWNED BY vm.os_profile.id;

CREATE SEQUENCE vm.machine_id_seq AS integer;
CREATE TABLE vm.machine (
    id         integer PRIMARY KEY DEFAULT nextval('vm.machine_id_seq'),
    name       varchar NOT NULL,
    vdc        integer REFERENCES management.vdc (id),
    status     integer,
    rhost      text,
    os_profile integer,
    CONSTRAINT machine_os_profile_fkey FOREIGN KEY (os_profile) REFERENCES vm.os_profile (id)
);
ALTER SEQUENCE vm.machine_id_seq OWNED BY vm.machine.id;

CREATE TABLE vm.status_map (
    vm_id     integer NOT NULL UNIQUE REFERENCES vm.machine (id) ON DELETE CASCADE,
    status_id integer NOT NULL,
    progress  integer,
    ts        timestamptz NOT NULL DEFAULT now()
);

-- Storage.
CREATE TABLE storage.enclosure (
    id      text NOT NULL,
    node_id integer NOT NULL,
    name    text NOT NULL,
    device  text NOT NULL DEFAULT '',
    PRIMARY KEY (id, node_id)
);

CREATE TABLE storage.physical_disk (
    id           serial PRIMARY KEY,
    node_id      integer NOT NULL,
    enclosure_id text NOT NULL,
    serial       text
);

-- Networks.
CREATE TABLE network.network_type (
    id   integer PRIMARY KEY,
    name varchar NOT NULL
);

CREATE TABLE network.network_instance (
    id       serial PRIMARY KEY,
    name     varchar NOT NULL,
    net_type integer NOT NULL REFERENCES network.network_type (id),
    vlan_id  integer,
    net_cidr cidr
);
CREATE UNIQUE INDEX network_vlan_unique ON network.network_instance USING btree (vlan_id);

CREATE TABLE network.an_edge (
    id   uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    name varchar NOT NULL
);

-- SAN.
CREATE TABLE san.portal_group (
    id   serial PRIMARY KEY,
    name varchar NOT NULL
);

CREATE TABLE san.target (
    id   serial PRIMARY KEY,
    name varchar NOT NULL
);

CREATE TABLE san.initiator_group (
    id   serial PRIMARY KEY,
    name varchar NOT NULL
);

CREATE TABLE san.root_dataset_assignment (
    guid numeric(20, 0) NOT NULL,
    vdc  integer NOT NULL REFERENCES management.vdc (id),
    CONSTRAINT root_dataset_assignment_pkey PRIMARY KEY (guid, vdc)
);
