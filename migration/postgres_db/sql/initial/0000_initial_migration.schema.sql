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

-- Tenants; vDC 1 is the system tenant and never listed.
CREATE SEQUENCE management.vdc_id_seq AS integer;
CREATE TABLE management.vdc (
    id                                          integer NOT NULL DEFAULT nextval('management.vdc_id_seq'),
    name                                        text,
    description                                 text,
    quota_ram_gb                                integer,
    quota_space_gb                              integer,
    quota_cpu_ghz                               integer,
    quota_cpu_cores                             integer,
    quota_space_snapshots                       integer,
    quota_oversubscription_rate_space_gb        double precision,
    quota_oversubscription_rate_ram             double precision,
    quota_oversubscription_rate_cpu_cores       double precision,
    quota_oversubscription_rate_cpu_ghz         double precision,
    quota_oversubscription_rate_space_snapshots double precision,
    modified                                    timestamptz NOT NULL DEFAULT now(),
    created                                     timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT vdc_pkey PRIMARY KEY (id)
);
ALTER SEQUENCE management.vdc_id_seq OWNED BY management.vdc.id;

-- Users, roles and the access rights of methods.
CREATE SEQUENCE management.a_role_id_seq AS integer;
CREATE TABLE management.a_role (
    id          integer NOT NULL DEFAULT nextval('management.a_role_id_seq'),
    name        varchar NOT NULL,
    creator     integer,
    created_ts  timestamptz NOT NULL DEFAULT now(),
    modified_ts timestamptz,
    CONSTRAINT a_role_pkey PRIMARY KEY (id)
);
ALTER SEQUENCE management.a_role_id_seq OWNED BY management.a_role.id;

-- Users are never deleted, only deactivated; ids below 10 are built-in accounts.
CREATE SEQUENCE management.an_user_id_seq AS integer;
CREATE TABLE management.an_user (
    id          integer NOT NULL DEFAULT nextval('management.an_user_id_seq'),
    name        text,
    fullname    text,
    user_params jsonb,
    active      boolean NOT NULL DEFAULT true,
    created     timestamptz NOT NULL DEFAULT now(),
    modified    timestamptz,
    req_log     boolean NOT NULL DEFAULT false,
    gi_account  boolean NOT NULL DEFAULT false,
    CONSTRAINT an_user_pkey PRIMARY KEY (id),
    CONSTRAINT an_user_unique_name UNIQUE (name)
);
ALTER SEQUENCE management.an_user_id_seq OWNED BY management.an_user.id;

-- granted_ts is a UTC wall-clock time stamp, read back by the login.
CREATE TABLE management.user_role (
    user_id    integer NOT NULL,
    role_id    integer NOT NULL,
    granted_ts timestamp NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
    CONSTRAINT user_role_pkey PRIMARY KEY (user_id, role_id),
    CONSTRAINT user_role_user_id_fkey FOREIGN KEY (user_id) REFERENCES management.an_user (id),
    CONSTRAINT user_role_role_id_fkey FOREIGN KEY (role_id) REFERENCES management.a_role (id)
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

CREATE SEQUENCE management.method_id_seq AS integer;
CREATE TABLE management.method (
    id   integer NOT NULL DEFAULT nextval('management.method_id_seq'),
    name varchar NOT NULL,
    CONSTRAINT method_pkey PRIMARY KEY (id),
    CONSTRAINT method_name_key UNIQUE (name)
);
ALTER SEQUENCE management.method_id_seq OWNED BY management.method.id;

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

-- Journal of client requests; the whole row is inserted in column order. No key on an_user:
-- the journal write must not fail on a user reference.
CREATE TABLE management.api_request (
    id             uuid NOT NULL,
    ts             timestamptz NOT NULL,
    method         text NOT NULL,
    params         jsonb,
    replied        boolean DEFAULT false,
    process_result integer,
    response       jsonb,
    reply_time     timestamptz,
    sync_req       boolean,
    an_user        integer NOT NULL,
    CONSTRAINT api_request_pkey PRIMARY KEY (id)
);

-- Password hashes (bcrypt), one row per user.
CREATE TABLE auth_creds.asswords (
    user_id integer NOT NULL,
    assword varchar NOT NULL,
    CONSTRAINT asswords_pkey PRIMARY KEY (user_id),
    CONSTRAINT asswords_user_id_fkey FOREIGN KEY (user_id) REFERENCES management.an_user (id)
);

-- Nodes; rows are created by the installation. Host names are not unique.
CREATE TABLE node.node (
    id             integer NOT NULL,
    hostname       text,
    publicnet_inet inet NOT NULL,
    ram            bigint,
    cpu_cores      integer,
    vxlan_if       text,
    vxlan_inet     inet,
    vlan_if        text,
    CONSTRAINT node_pkey PRIMARY KEY (id)
);
CREATE INDEX node_hostname_idx ON node.node (hostname);

-- Virtual machines; the OS-profile key is an integer here.
CREATE TABLE vm.status (
    id   integer PRIMARY KEY,
    name text NOT NULL
);

CREATE TABLE vm.os_name (
    id               integer PRIMARY KEY,
    name             text NOT NULL,
    net_link_pattern text NOT NULL,
    zero_based_link  boolean NOT NULL,
    default_shell    text
);

CREATE SEQUENCE vm.os_profile_id_seq AS integer;
CREATE TABLE vm.os_profile (
    id                           integer NOT NULL DEFAULT nextval('vm.os_profile_id_seq'),
    name                         text NOT NULL,
    os_name                      integer NOT NULL,
    guest_customization          integer NOT NULL DEFAULT 1,
    def_hv_flt_sigabort_interval integer,
    def_hv_flt_sigabort_restarts integer,
    uefi                         integer NOT NULL DEFAULT 1,
    extra_opts                   text,
    params                       text,
    description                  text,
    type_id                      integer,
    min_size                     bigint,
    sector_size_logical          integer,
    sector_size_physical         integer,
    zvol                         text,
    incarnation                  timestamptz,
    owner                        integer,
    private                      boolean,
    CONSTRAINT os_profile_pkey PRIMARY KEY (id)
);
ALTER SEQUENCE vm.os_profile_id_seq OWNED BY vm.os_profile.id;

-- vdc, status, pool, boot_media and the node columns carry no keys: imports write 0 and
-- statuses may be removed while VMs hold them.
CREATE SEQUENCE vm.machine_id_seq AS integer;
CREATE TABLE vm.machine (
    id                       integer NOT NULL DEFAULT nextval('vm.machine_id_seq'),
    vdc                      integer,
    name                     text NOT NULL,
    status                   integer NOT NULL,
    os_type                  integer NOT NULL,
    os_profile               integer,
    hw_version               smallint,
    locked                   boolean DEFAULT false,
    create_completed         boolean DEFAULT false,
    memory_count             bigint NOT NULL,
    cpu_count                integer NOT NULL,
    pool                     numeric(20, 0) NOT NULL,
    rhost                    integer,
    vcpu_class               integer DEFAULT 0,
    service                  integer NOT NULL DEFAULT 0,
    gi_object                boolean,
    modified                 timestamptz NOT NULL DEFAULT now(),
    created                  timestamptz NOT NULL DEFAULT now(),
    description              text,
    root_dataset             numeric(20, 0),
    vnc_host                 inet,
    vnc_port                 integer,
    disk_sequencer           integer DEFAULT 0,
    cpu_priority             integer DEFAULT 1,
    boot_media               integer NOT NULL DEFAULT 0,
    txt_console_port         integer,
    hv_flt_sigabort_interval integer,
    hv_flt_sigabort_restarts integer,
    balloon_slot             integer,
    balloon_bytes_req        bigint,
    extra_opts               text,
    sockets                  smallint,
    cores                    smallint,
    threads                  smallint,
    guest                    json,
    CONSTRAINT machine_pkey PRIMARY KEY (id),
    CONSTRAINT machine_os_profile_fkey FOREIGN KEY (os_profile) REFERENCES vm.os_profile (id)
);
ALTER SEQUENCE vm.machine_id_seq OWNED BY vm.machine.id;
CREATE INDEX machine_vdc_idx ON vm.machine (vdc);
CREATE INDEX machine_pool_idx ON vm.machine (pool);
CREATE INDEX machine_rhost_idx ON vm.machine (rhost);

-- The key name is matched when a completion arrives for a VM that is gone.
CREATE TABLE vm.status_map (
    vm_id     integer NOT NULL,
    status_id integer NOT NULL,
    progress  smallint,
    ts        timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT status_map_pkey PRIMARY KEY (vm_id),
    CONSTRAINT status_map_vm_id_fkey FOREIGN KEY (vm_id) REFERENCES vm.machine (id)
);
CREATE INDEX status_map_status_ts_idx ON vm.status_map (status_id, ts);

-- Storage.
CREATE TABLE storage.enclosure (
    id        text NOT NULL,
    node_id   integer NOT NULL,
    name      text NOT NULL,
    device    text NOT NULL,
    last_seen timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT enclosure_pkey PRIMARY KEY (id, node_id)
);

-- No keys to enclosure or disk_status_map: NVMe disks sit in no enclosure and unknown
-- statuses are stored as 0. The pool key is added with storage.pool below.
CREATE TABLE storage.physical_disk (
    model          text NOT NULL,
    serial         text NOT NULL,
    size           bigint NOT NULL,
    vdev_guid      numeric(20, 0),
    vdev_pool_guid numeric(20, 0),
    vdev_pool_name text,
    device         text NOT NULL,
    dev_index      bigint NOT NULL,
    enclosure_id   text NOT NULL,
    node_id        integer NOT NULL,
    status         integer NOT NULL,
    created        timestamptz NOT NULL DEFAULT now(),
    last_seen      timestamptz NOT NULL DEFAULT now(),
    led_uid        boolean,
    led_fault      boolean,
    CONSTRAINT physical_disk_pkey PRIMARY KEY (model, serial)
);
CREATE INDEX physical_disk_node_device_idx ON storage.physical_disk (node_id, device);
CREATE INDEX physical_disk_serial_idx ON storage.physical_disk (serial);
CREATE INDEX physical_disk_slot_idx ON storage.physical_disk (node_id, enclosure_id, dev_index);

-- Networks.
CREATE TABLE network.network_type (
    id   integer NOT NULL,
    name text NOT NULL,
    CONSTRAINT network_type_pkey PRIMARY KEY (id)
);

-- No key on network_type_id: unknown types are tolerated and type rows may go away.
-- net_cidr holds the network address (read back through ::cidr).
CREATE SEQUENCE network.network_instance_id_seq AS integer;
CREATE TABLE network.network_instance (
    id                   integer NOT NULL DEFAULT nextval('network.network_instance_id_seq'),
    network_type_id      integer,
    name                 text,
    net_cidr             inet,
    vlan_id              integer,
    mtu                  integer,
    creator              integer,
    backend              integer,
    vxlan_multicast_addr inet,
    default_gw           inet,
    ext_managed_ippool   boolean DEFAULT false,
    gi_object            boolean DEFAULT false,
    modified             timestamptz DEFAULT now(),
    CONSTRAINT network_instance_pkey PRIMARY KEY (id)
);
ALTER SEQUENCE network.network_instance_id_seq OWNED BY network.network_instance.id;
CREATE UNIQUE INDEX network_vlan_unique ON network.network_instance USING btree (vlan_id);

-- An edge router; vm_id/owner may be 0 and may name rows that are gone, so no keys on them.
CREATE TABLE network.an_edge (
    id           uuid NOT NULL,
    vm_id        integer NOT NULL,
    modified     timestamptz NOT NULL DEFAULT now(),
    deploy_ts    timestamptz,
    owner        integer NOT NULL,
    vdc_id       integer,
    base_version integer NOT NULL DEFAULT 0,
    ctrl_version integer NOT NULL DEFAULT 0,
    gi_object    boolean,
    CONSTRAINT an_edge_pkey PRIMARY KEY (id)
);
CREATE INDEX an_edge_vm_id_idx ON network.an_edge (vm_id);
CREATE INDEX an_edge_vdc_id_idx ON network.an_edge (vdc_id);

-- SAN.
-- Group ids are reserved from the sequence first and inserted explicitly later.
CREATE SEQUENCE san.portal_group_id_seq AS integer;
CREATE TABLE san.portal_group (
    id   integer NOT NULL DEFAULT nextval('san.portal_group_id_seq'),
    name text,
    CONSTRAINT portal_group_pkey PRIMARY KEY (id)
);
ALTER SEQUENCE san.portal_group_id_seq OWNED BY san.portal_group.id;

-- pool keeps a 20-digit guid exactly.
CREATE TABLE san.target (
    qn       text NOT NULL,
    ctrl_vol text,
    type     integer NOT NULL,
    pool     numeric(20, 0),
    CONSTRAINT target_pkey PRIMARY KEY (qn)
);

CREATE SEQUENCE san.initiator_group_id_seq AS integer;
CREATE TABLE san.initiator_group (
    id   integer NOT NULL DEFAULT nextval('san.initiator_group_id_seq'),
    name text,
    CONSTRAINT initiator_group_pkey PRIMARY KEY (id)
);
ALTER SEQUENCE san.initiator_group_id_seq OWNED BY san.initiator_group.id;

CREATE TABLE san.root_dataset_assignment (
    guid numeric(20, 0) NOT NULL,
    vdc  integer NOT NULL,
    CONSTRAINT root_dataset_assignment_pkey PRIMARY KEY (guid, vdc)
);

-- >>> management, auth_creds, public, network, security
-- Login attempts, keyed by their time stamp.
CREATE TABLE management.auth_event_log (
    ts         timestamptz NOT NULL,
    id         uuid,
    event_type integer NOT NULL,
    success    boolean,
    payload    json,
    vhost      varchar,
    remote     inet,
    username   varchar,
    CONSTRAINT auth_event_log_pkey PRIMARY KEY (ts)
);

-- Inventory comparison: VM ids a host reported (inv_h) against the cluster's (inv_m), per
-- request; rows older than an hour are purged. Host ids may name no VM, hence no keys.
CREATE TABLE management.inv_h (
    rpc_id uuid NOT NULL,
    id     integer NOT NULL,
    ts     timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT inv_h_rpc_id_id_key UNIQUE (rpc_id, id)
);
CREATE INDEX inv_h_ts_idx ON management.inv_h (ts);

CREATE TABLE management.inv_m (
    rpc_id uuid NOT NULL,
    id     integer NOT NULL,
    ts     timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX inv_m_rpc_id_idx ON management.inv_m (rpc_id);
CREATE INDEX inv_m_ts_idx ON management.inv_m (ts);

-- Sessions slide on each request; looked up by cookie.
CREATE SEQUENCE management.user_session_id_seq AS integer;
CREATE TABLE management.user_session (
    id     integer NOT NULL DEFAULT nextval('management.user_session_id_seq'),
    uid    integer NOT NULL,
    token  varchar NOT NULL,
    cookie varchar NOT NULL,
    ts     timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT user_session_pkey PRIMARY KEY (id),
    CONSTRAINT user_session_uid_fkey FOREIGN KEY (uid) REFERENCES management.an_user (id)
);
ALTER SEQUENCE management.user_session_id_seq OWNED BY management.user_session.id;
CREATE INDEX user_session_cookie_idx ON management.user_session (cookie);
CREATE INDEX user_session_uid_idx ON management.user_session (uid);

-- inet keeps a remote exactly as written, host bits included.
CREATE TABLE management.valid_user_remotes (
    user_id integer NOT NULL,
    remote  inet NOT NULL,
    CONSTRAINT valid_user_remotes_pkey PRIMARY KEY (user_id, remote),
    CONSTRAINT valid_user_remotes_user_id_fkey FOREIGN KEY (user_id) REFERENCES management.an_user (id)
);

CREATE TABLE management.valid_user_vhosts (
    user_id integer NOT NULL,
    vhost   varchar NOT NULL,
    CONSTRAINT valid_user_vhosts_pkey PRIMARY KEY (user_id, vhost),
    CONSTRAINT valid_user_vhosts_user_id_fkey FOREIGN KEY (user_id) REFERENCES management.an_user (id)
);

-- Name tables of the edge rules.
CREATE TABLE network.edge_direction (
    id   integer NOT NULL,
    name text NOT NULL,
    CONSTRAINT edge_direction_pkey PRIMARY KEY (id),
    CONSTRAINT edge_direction_name_key UNIQUE (name)
);
CREATE TABLE network.edge_fw_action (
    id   integer NOT NULL,
    name text NOT NULL,
    CONSTRAINT edge_fw_action_pkey PRIMARY KEY (id),
    CONSTRAINT edge_fw_action_name_key UNIQUE (name)
);
CREATE TABLE network.edge_nat_action (
    id   integer NOT NULL,
    name text NOT NULL,
    CONSTRAINT edge_nat_action_pkey PRIMARY KEY (id),
    CONSTRAINT edge_nat_action_name_key UNIQUE (name)
);
CREATE TABLE network.edge_proto (
    id   integer NOT NULL,
    name text NOT NULL,
    CONSTRAINT edge_proto_pkey PRIMARY KEY (id),
    CONSTRAINT edge_proto_name_key UNIQUE (name)
);

-- Edge rules. A rule number may repeat (the later row wins when rendering); ids that match no
-- name row are stored unchanged, so the rule columns carry no keys.
CREATE TABLE network.edge_filter_rules (
    edge_id        uuid NOT NULL,
    rule_number    smallint NOT NULL,
    rule_action    integer NOT NULL,
    rule_direction integer NOT NULL,
    rule_ifname    integer NOT NULL,
    rule_proto     integer NOT NULL,
    rule_from_host cidr NOT NULL,
    rule_from_port integer NOT NULL,
    rule_dst_host  cidr NOT NULL,
    rule_dst_port  integer NOT NULL,
    rule_log       boolean,
    CONSTRAINT edge_filter_rules_edge_id_fkey FOREIGN KEY (edge_id) REFERENCES network.an_edge (id)
);
CREATE INDEX edge_filter_rules_edge_id_idx ON network.edge_filter_rules (edge_id, rule_number);

CREATE TABLE network.edge_nat_rules (
    edge_id        uuid NOT NULL,
    rule_number    smallint NOT NULL,
    rule_action    integer NOT NULL,
    rule_ifname    integer NOT NULL,
    rule_proto     integer NOT NULL,
    rule_from_host cidr NOT NULL,
    rule_dst_host  cidr NOT NULL,
    rule_dst_port  integer NOT NULL,
    rule_nat_host  inet NOT NULL,
    rule_nat_port  integer NOT NULL,
    CONSTRAINT edge_nat_rules_edge_id_fkey FOREIGN KEY (edge_id) REFERENCES network.an_edge (id)
);
CREATE INDEX edge_nat_rules_edge_id_idx ON network.edge_nat_rules (edge_id, rule_number);

-- The IP pool of a network: one row per host address.
CREATE TABLE network.ippool_blockaddr (
    network_id integer NOT NULL,
    an_address inet NOT NULL,
    CONSTRAINT ippool_blockaddr_network_id_fkey FOREIGN KEY (network_id) REFERENCES network.network_instance (id)
);
CREATE UNIQUE INDEX ippool_blockaddr_network_id_an_address_idx ON network.ippool_blockaddr (network_id, an_address);

-- A switch port (a VM's NIC). MACs are unique cluster-wide: made MACs are drawn without a lock,
-- so the index is what finally keeps two ports from sharing one.
CREATE SEQUENCE network.vale_port_id_seq AS integer;
CREATE TABLE network.vale_port (
    id              integer NOT NULL DEFAULT nextval('network.vale_port_id_seq'),
    network_id      integer NOT NULL,
    ratelimit_mbits integer,
    port_mac        macaddr,
    ip_guard        boolean,
    mac_guard       boolean,
    on_hold         boolean NOT NULL DEFAULT false,
    CONSTRAINT vale_port_pkey PRIMARY KEY (id),
    CONSTRAINT vale_port_network_id_fkey FOREIGN KEY (network_id) REFERENCES network.network_instance (id)
);
ALTER SEQUENCE network.vale_port_id_seq OWNED BY network.vale_port.id;
CREATE INDEX vale_port_network_id_idx ON network.vale_port (network_id);
CREATE UNIQUE INDEX vale_port_port_mac_key ON network.vale_port (port_mac);

-- Addresses held by ports; held rows (on_hold) still occupy their address.
CREATE SEQUENCE network.ippool_port_allocations_id_seq AS integer;
CREATE TABLE network.ippool_port_allocations (
    id      integer NOT NULL DEFAULT nextval('network.ippool_port_allocations_id_seq'),
    port    integer NOT NULL,
    address inet NOT NULL,
    network integer NOT NULL,
    on_hold boolean NOT NULL DEFAULT false,
    CONSTRAINT ippool_port_allocations_pkey PRIMARY KEY (id),
    CONSTRAINT ippool_port_allocations_network_address_key UNIQUE (network, address),
    CONSTRAINT ippool_port_allocations_network_fkey FOREIGN KEY (network) REFERENCES network.network_instance (id)
);
ALTER SEQUENCE network.ippool_port_allocations_id_seq OWNED BY network.ippool_port_allocations.id;
CREATE INDEX ippool_port_allocations_port_idx ON network.ippool_port_allocations (port);

CREATE TABLE network.ippool_vxlan_allocations (
    network integer NOT NULL,
    address inet NOT NULL,
    CONSTRAINT ippool_vxlan_allocations_pkey PRIMARY KEY (network, address),
    CONSTRAINT ippool_vxlan_allocations_network_fkey FOREIGN KEY (network) REFERENCES network.network_instance (id)
);

-- Link inventory of the nodes, upserted by (node, name).
CREATE TABLE network.lagg (
    node      integer NOT NULL,
    name      text NOT NULL,
    mac       macaddr NOT NULL,
    flags     text NOT NULL,
    opts      text NOT NULL,
    status    integer NOT NULL,
    last_seen timestamptz NOT NULL DEFAULT now(),
    lagghash  text NOT NULL,
    laggproto text NOT NULL,
    CONSTRAINT lagg_pkey PRIMARY KEY (node, name)
);

CREATE TABLE network.lagg_port (
    node              integer NOT NULL,
    lagg              text NOT NULL,
    name              text NOT NULL,
    flag_active       boolean,
    flag_collecting   boolean,
    flag_distributing boolean,
    last_seen         timestamptz,
    CONSTRAINT lagg_port_pkey PRIMARY KEY (node, lagg, name)
);

CREATE TABLE network.physical_link (
    node      integer NOT NULL,
    name      text NOT NULL,
    mac       macaddr NOT NULL,
    flags     text,
    media     text,
    opts      text,
    status    integer NOT NULL,
    last_seen timestamptz,
    CONSTRAINT physical_link_pkey PRIMARY KEY (node, name)
);

-- Networks assigned to tenants; addr_limit NULL means no limit.
CREATE TABLE network.vdc_assignment (
    network_id integer NOT NULL,
    vdc_id     integer NOT NULL,
    addr_limit integer,
    CONSTRAINT vdc_assignment_pkey PRIMARY KEY (network_id, vdc_id),
    CONSTRAINT vdc_assignment_network_id_fkey FOREIGN KEY (network_id) REFERENCES network.network_instance (id)
);
CREATE INDEX vdc_assignment_vdc_id_idx ON network.vdc_assignment (vdc_id);

-- Adds every address from p_first to p_last (both included) to a network's pool as hosts;
-- returns how many were new, so a repeated call is harmless.
CREATE FUNCTION network.fill_blockaddr(p_network_id integer, p_first inet, p_last inet) RETURNS integer
LANGUAGE sql AS $$
  WITH ins AS (
    INSERT INTO network.ippool_blockaddr (network_id, an_address)
    SELECT p_network_id, host(p_first + g)::inet
    FROM generate_series(0::bigint, p_last - p_first) AS g
    ON CONFLICT (network_id, an_address) DO NOTHING
    RETURNING 1)
  SELECT count(*)::integer FROM ins
$$;
-- <<< management, auth_creds, public, network, security

-- >>> vm, storage, node, san
-- Node inventory: node rows and the catalogues are installation data, the rest is agent reports.
CREATE TABLE node.base_version (
    node_id   integer NOT NULL,
    kernvers  text,
    revision  text,
    buildid   text,
    last_seen timestamptz DEFAULT now(),
    CONSTRAINT base_version_pkey PRIMARY KEY (node_id)
);

CREATE TABLE node.config_class (
    id   integer PRIMARY KEY,
    name text NOT NULL
);

CREATE TABLE node.config_file (
    id       integer PRIMARY KEY,
    filename text
);

CREATE TABLE node.config_group (
    id   integer PRIMARY KEY,
    name text NOT NULL
);

CREATE TABLE node.config_item (
    id                integer PRIMARY KEY,
    name              text NOT NULL,
    config_group      integer REFERENCES node.config_group (id),
    is_numeric        boolean NOT NULL,
    numeric_min_value bigint,
    numeric_max_value bigint
);

CREATE TABLE node.config_file_of_item (
    item_id  integer NOT NULL REFERENCES node.config_item (id),
    class_id integer NOT NULL REFERENCES node.config_class (id),
    file_id  integer NOT NULL REFERENCES node.config_file (id),
    PRIMARY KEY (item_id, class_id, file_id)
);

-- No key to config_class: a report without a class is stored under class 0.
CREATE TABLE node.config_set (
    node_id           integer NOT NULL,
    config_class_id   integer NOT NULL,
    config_item_id    integer NOT NULL,
    config_item_value text,
    last_seen         timestamptz DEFAULT now(),
    CONSTRAINT config_set_pkey PRIMARY KEY (node_id, config_class_id, config_item_id)
);

CREATE TABLE node.devd_events (
    id         uuid NOT NULL,
    method     text NOT NULL,
    params     jsonb,
    receive_ts timestamptz NOT NULL,
    CONSTRAINT devd_events_pkey PRIMARY KEY (id)
);
CREATE INDEX devd_events_receive_ts_idx ON node.devd_events (receive_ts);

-- Column order is load-bearing: the agent report inserts positionally.
CREATE TABLE node.node_cores (
    node_id     integer NOT NULL,
    core_id     smallint NOT NULL,
    numa_domain smallint NOT NULL,
    utilization smallint NOT NULL,
    last_seen   timestamptz NOT NULL,
    CONSTRAINT node_cores_pkey PRIMARY KEY (node_id, core_id)
);
CREATE INDEX node_cores_last_seen_idx ON node.node_cores (last_seen);

CREATE TABLE node.pkg (
    id   integer PRIMARY KEY,
    name text NOT NULL CONSTRAINT pkg_name_key UNIQUE
);

CREATE TABLE node.smbios_dev_type (
    id   integer PRIMARY KEY,
    name text NOT NULL
);

CREATE TABLE node.smbios_props (
    prop_id   integer PRIMARY KEY,
    prop_name text NOT NULL
);

-- Replaced per node as a whole (delete, then insert), hence no key.
CREATE TABLE node.smbios_values (
    node_id    integer NOT NULL,
    dev_id     integer NOT NULL,
    dev_serial integer NOT NULL,
    prop_id    integer NOT NULL,
    prop_value text NOT NULL
);
CREATE INDEX smbios_values_node_id_idx ON node.smbios_values (node_id);

CREATE TABLE node.version_of_pkg (
    node_id   integer NOT NULL,
    pkg_id    integer NOT NULL REFERENCES node.pkg (id),
    version   text NOT NULL,
    last_seen timestamptz DEFAULT now(),
    CONSTRAINT version_of_pkg_pkey PRIMARY KEY (node_id, pkg_id)
);

-- Storage: pools and their capacity come from outside; dictionaries are seeded.
CREATE TABLE storage.pool (
    guid         numeric(20, 0) NOT NULL,
    name         text,
    size         bigint,
    current_node integer,
    health       text,
    lif          inet,
    disks        integer NOT NULL,
    redundancy   integer NOT NULL,
    consuming    boolean NOT NULL DEFAULT false,
    scrubbing    boolean,
    resilvering  boolean,
    nvmf_inet    inet,
    CONSTRAINT pool_pkey PRIMARY KEY (guid)
);
CREATE INDEX pool_name_idx ON storage.pool (name);

-- A disk report naming an unknown pool is refused by this key.
ALTER TABLE storage.physical_disk ADD CONSTRAINT physical_disk_pool_fkey
    FOREIGN KEY (vdev_pool_guid) REFERENCES storage.pool (guid);

CREATE TABLE storage.pool_capacity (
    guid         numeric(20, 0) NOT NULL,
    capacity_pct integer NOT NULL,
    ts           timestamptz NOT NULL,
    used         bigint,
    avail        bigint,
    CONSTRAINT pool_capacity_pkey PRIMARY KEY (guid)
);

CREATE TABLE storage.boot_media (
    id   integer PRIMARY KEY,
    name text NOT NULL,
    src  text NOT NULL
);

CREATE TABLE storage.dataset (
    guid            numeric(20, 0) NOT NULL,
    name            text,
    pool            numeric(20, 0),
    volsize         bigint,
    parent          numeric(20, 0),
    type            integer,
    vdc             integer,
    iops_limit      integer,
    mbps_limit      integer,
    sector_logical  integer,
    sector_physical integer,
    ud_name         text,
    usedbydataset   bigint,
    usedbychildren  bigint,
    usedbysnapshots bigint,
    sds             boolean DEFAULT false,
    CONSTRAINT dataset_pkey PRIMARY KEY (guid)
);
CREATE INDEX dataset_pool_idx ON storage.dataset (pool);
CREATE INDEX dataset_vdc_idx ON storage.dataset (vdc);
CREATE INDEX dataset_type_idx ON storage.dataset (type);

CREATE TABLE storage.disk_status_map (
    id   integer PRIMARY KEY,
    name text NOT NULL CONSTRAINT disk_status_map_name_key UNIQUE
);

CREATE TABLE storage.sims (
    id   integer PRIMARY KEY,
    name text NOT NULL
);

CREATE TABLE storage.sim_disk (
    sim_id     integer NOT NULL REFERENCES storage.sims (id),
    periph_dev text NOT NULL,
    serial_num text NOT NULL,
    node_id    integer NOT NULL,
    last_seen  timestamptz NOT NULL,
    CONSTRAINT sim_disk_pkey PRIMARY KEY (node_id, periph_dev)
);

-- SAN.
CREATE TABLE san.initiator_assignment (
    aninitiator text NOT NULL,
    agroup      integer NOT NULL REFERENCES san.initiator_group (id),
    CONSTRAINT initiator_assignment_pkey PRIMARY KEY (aninitiator, agroup)
);
CREATE INDEX initiator_assignment_agroup_idx ON san.initiator_assignment (agroup);

CREATE TABLE san.portal (
    address inet NOT NULL,
    port    integer NOT NULL,
    CONSTRAINT portal_pkey PRIMARY KEY (address, port)
);

-- No key: a registration listing one portal twice keeps both rows.
CREATE TABLE san.portal_assignment (
    aportal inet NOT NULL,
    agroup  integer NOT NULL REFERENCES san.portal_group (id),
    port    integer NOT NULL,
    FOREIGN KEY (aportal, port) REFERENCES san.portal (address, port)
);
CREATE INDEX portal_assignment_agroup_idx ON san.portal_assignment (agroup);
CREATE INDEX portal_assignment_portal_idx ON san.portal_assignment (aportal, port);

CREATE TABLE san.target_assignment (
    target text NOT NULL,
    vdc    integer NOT NULL,
    CONSTRAINT target_assignment_pkey PRIMARY KEY (target, vdc)
);
CREATE INDEX target_assignment_vdc_idx ON san.target_assignment (vdc);

CREATE TABLE san.target_group_maps (
    qn text NOT NULL,
    pg integer NOT NULL,
    ig integer NOT NULL,
    CONSTRAINT target_group_maps_pkey PRIMARY KEY (qn, pg, ig)
);
CREATE INDEX target_group_maps_pg_idx ON san.target_group_maps (pg);
CREATE INDEX target_group_maps_ig_idx ON san.target_group_maps (ig);

CREATE TABLE san.target_volume_assignment (
    target text NOT NULL,
    guid   numeric(20, 0) NOT NULL,
    CONSTRAINT target_volume_assignment_pkey PRIMARY KEY (target, guid)
);

-- Virtual machines. Tables that name a VM carry no key to vm.machine (except status_map):
-- VM removal deletes them side by side in one statement.
CREATE TABLE vm.os_type (
    id   integer PRIMARY KEY,
    name text NOT NULL CONSTRAINT os_type_name_key UNIQUE
);

CREATE TABLE vm.guest_customization (
    id   integer PRIMARY KEY,
    name text NOT NULL CONSTRAINT guest_customization_name_key UNIQUE
);

CREATE TABLE vm.uefi (
    id       integer PRIMARY KEY,
    filepath text
);

CREATE TABLE vm.console_lif_port (
    lif  inet NOT NULL,
    port integer NOT NULL,
    CONSTRAINT console_lif_port_pkey PRIMARY KEY (lif, port)
);

-- Column order is load-bearing (positional insert); ordinal 1 is VNC, 2 the text console.
CREATE TABLE vm.console_port (
    vm_id   integer NOT NULL,
    lif     inet NOT NULL,
    port    integer NOT NULL,
    ordinal integer NOT NULL CHECK (ordinal IN (1, 2)),
    CONSTRAINT console_port_pkey PRIMARY KEY (lif, port)
);
CREATE INDEX console_port_vm_id_idx ON vm.console_port (vm_id);

CREATE TABLE vm.disk_assignment (
    machine_id integer NOT NULL,
    disk_guid  numeric(20, 0) NOT NULL,
    slot       integer NOT NULL,
    on_hold    boolean NOT NULL DEFAULT false
);
CREATE INDEX disk_assignment_machine_id_idx ON vm.disk_assignment (machine_id);
CREATE INDEX disk_assignment_disk_guid_idx ON vm.disk_assignment (disk_guid);

-- Column order is load-bearing (positional insert).
CREATE TABLE vm.disk_holds (
    snap_id   numeric(20, 0) NOT NULL,
    vm_id     integer NOT NULL,
    disk_guid numeric(20, 0)
);
CREATE INDEX disk_holds_vm_id_idx ON vm.disk_holds (vm_id);
CREATE INDEX disk_holds_disk_guid_idx ON vm.disk_holds (disk_guid);
CREATE INDEX disk_holds_snap_id_idx ON vm.disk_holds (snap_id);

CREATE TABLE vm.import_area (
    dataset         text NOT NULL,
    full_size       bigint,
    local_ip        inet NOT NULL DEFAULT '0.0.0.0',
    peer_ip         inet NOT NULL DEFAULT '0.0.0.0',
    start_ts        timestamptz DEFAULT now(),
    finish_ts       timestamptz,
    duration        integer,
    transferred     bigint,
    pool_name       text,
    pool_guid       numeric(20, 0),
    vm_item         json,
    finished        boolean NOT NULL DEFAULT false,
    guid            numeric(20, 0),
    disks           json,
    r_snapshot_name text,
    r_snapshot_guid numeric(20, 0),
    gi_object       boolean,
    CONSTRAINT import_area_pkey PRIMARY KEY (dataset)
);

-- Column order is load-bearing (positional insert); a second allocation of one pool port fails.
CREATE TABLE vm.nvmf_console_port (
    vm_id integer NOT NULL,
    port  integer NOT NULL CONSTRAINT nvmf_console_port_port_key UNIQUE,
    CONSTRAINT nvmf_console_port_pkey PRIMARY KEY (vm_id)
);

CREATE TABLE vm.nvmf_console_port_pool (
    port integer PRIMARY KEY
);

-- Column order is load-bearing (positional insert); one row per held port.
CREATE TABLE vm.snap_cfg_holder (
    guid               numeric(20, 0) NOT NULL,
    vm_id              integer NOT NULL,
    port_id            integer NOT NULL,
    port_allocation_id integer,
    cpus               integer NOT NULL,
    ram                bigint NOT NULL,
    name               text,
    description        text,
    vm_modified        timestamp
);
CREATE INDEX snap_cfg_holder_vm_id_guid_idx ON vm.snap_cfg_holder (vm_id, guid);
CREATE INDEX snap_cfg_holder_port_id_idx ON vm.snap_cfg_holder (port_id);

-- Column order is load-bearing (positional insert); crtime is UTC wall time.
CREATE TABLE vm.snapshot_assignment (
    machine_id integer NOT NULL,
    guid       numeric(20, 0) NOT NULL,
    crtime     timestamp NOT NULL,
    CONSTRAINT snapshot_assignment_pkey PRIMARY KEY (guid)
);
CREATE INDEX snapshot_assignment_machine_id_idx ON vm.snapshot_assignment (machine_id);

-- Column order is load-bearing (positional insert of exactly four values).
CREATE TABLE vm.status_history (
    ts        timestamptz NOT NULL DEFAULT now(),
    vm_id     integer NOT NULL,
    status_id integer NOT NULL,
    progress  smallint
);
CREATE INDEX status_history_vm_id_ts_idx ON vm.status_history (vm_id, ts);

-- A held assignment may share the slot of a new one, so (machine_id, slot) is not unique.
CREATE TABLE vm.vale_port_assignment (
    machine_id integer NOT NULL,
    port_id    integer NOT NULL,
    slot       integer NOT NULL,
    conf       text,
    on_hold    boolean NOT NULL DEFAULT false
);
CREATE INDEX vale_port_assignment_machine_id_idx ON vm.vale_port_assignment (machine_id);
CREATE INDEX vale_port_assignment_port_id_idx ON vm.vale_port_assignment (port_id);
-- <<< vm, storage, node, san
