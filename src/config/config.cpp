#include "config/config.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "config/env.hpp"
#include "config/env_lock.hpp"
#include "config/parse.hpp"
#include "core/integer.hpp"
#include "nivaro_observability/observability.hpp"

namespace ndd::config {

ConfigLoadError ConfigLoadError::missing_var(std::string_view name) {
  return {Kind::MissingVar, fmt::format("Missing env var {}", name)};
}

ConfigLoadError ConfigLoadError::parse_error(std::string_view name) {
  return {Kind::ParseError, fmt::format("Failed to parse env var {}", name)};
}

ConfigLoadError ConfigLoadError::bad_default(std::string_view name, std::string_view fault) {
  return {Kind::ParseError, fmt::format("Failed to parse default value for {}: {}", name, fault)};
}

std::string ConfigLoadError::display() const {
  return kind_ == Kind::MissingVar ? fmt::format("Missing env var: {}", text_)
                                   : fmt::format("Parse error: {}", text_);
}

namespace {

// The reader proper; the caller holds the environment lock.
template <EnvValue T>
Result<T, ConfigLoadError> get_env_locked(std::string_view name) {
  auto raw = read_env_locked(name);
  if (!raw || !is_valid_utf8(*raw)) return unexpected(ConfigLoadError::missing_var(name));
  if constexpr (std::same_as<T, std::string>) {
    return std::move(*raw);
  } else if constexpr (std::same_as<T, bool>) {
    if (*raw == "true") return true;
    if (*raw == "false") return false;
    return unexpected(ConfigLoadError::parse_error(name));
  } else {
    auto v = core::parse_int<T>(*raw);
    if (!v) return unexpected(ConfigLoadError::parse_error(name));
    return *v;
  }
}

// Reads the variables in order into one record; the environment lock is held by the caller.
class Loader {
 public:

  // Required: any failure ends the load.
  template <EnvValue T>
  bool required(T& field, std::string_view name) {
    auto v = get_env_locked<T>(name);
    if (!v) {
      error_ = std::move(v.error());
      return false;
    }
    field = std::move(*v);
    return true;
  }

  // Optional with a plain default: any failure keeps the field's default, silently.
  template <EnvValue T>
  void optional(T& field, std::string_view name) {
    if (auto v = get_env_locked<T>(name)) field = std::move(*v);
  }

  // Optional with a default held as text, converted only when the variable gives nothing.
  template <EnvValue T>
  bool optional(T& field, std::string_view name, std::string_view text_default) {
    if (auto v = get_env_locked<T>(name)) {
      field = *v;
      return true;
    }
    auto d = core::parse_int<T>(text_default);
    if (!d) {
      error_ = ConfigLoadError::bad_default(name, core::describe(d.error()));
      return false;
    }
    field = *d;
    return true;
  }

  ConfigLoadError take_error() { return std::move(*error_); }

 private:
  std::optional<ConfigLoadError> error_;
};

}  // namespace

template <EnvValue T>
Result<T, ConfigLoadError> get_env(std::string_view name) {
  std::shared_lock lock(env_lock());
  return get_env_locked<T>(name);
}

template Result<std::string, ConfigLoadError> get_env<std::string>(std::string_view);
template Result<bool, ConfigLoadError> get_env<bool>(std::string_view);
template Result<std::uint8_t, ConfigLoadError> get_env<std::uint8_t>(std::string_view);
template Result<std::uint16_t, ConfigLoadError> get_env<std::uint16_t>(std::string_view);
template Result<std::uint32_t, ConfigLoadError> get_env<std::uint32_t>(std::string_view);
template Result<std::uint64_t, ConfigLoadError> get_env<std::uint64_t>(std::string_view);
template Result<std::int32_t, ConfigLoadError> get_env<std::int32_t>(std::string_view);
template Result<std::int64_t, ConfigLoadError> get_env<std::int64_t>(std::string_view);

#define NDD_REQUIRED(field, name) \
  if (!l.required(c.field, name)) return unexpected(l.take_error())
#define NDD_TEXT_DEFAULT(field, name, text) \
  if (!l.optional(c.field, name, text)) return unexpected(l.take_error())

Result<Config, ConfigLoadError> Config::from_env() {
  Config c;
  Loader l;
  // One snapshot of the environment for the whole record.
  std::shared_lock lock(env_lock());

  l.optional(c.amqp_host, "AMQP_HOST");
  l.optional(c.amqp_port, "AMQP_PORT");
  l.optional(c.amqp_heartbeat, "AMQP_HEARTBEAT");
  l.optional(c.amqp_connection_timeout, "AMQP_CONNECTION_TIMEOUT");
  l.optional(c.amqp_retry_delay, "AMQP_RETRY_DELAY");
  l.optional(c.amqp_pool_size, "AMQP_POOL_SIZE");
  l.optional(c.amqp_prefetch_count, "AMQP_PREFETCH_COUNT");
  NDD_REQUIRED(amqp_mgmt_dispatcher_user, "AMQP_MGMT_DISPATCHER_USER");
  NDD_REQUIRED(amqp_mgmt_dispatcher_pass, "AMQP_MGMT_DISPATCHER_PASS");
  NDD_REQUIRED(amqp_mgmt2vi_user, "AMQP_MGMT2VI_USER");
  NDD_REQUIRED(amqp_mgmt2vi_pass, "AMQP_MGMT2VI_PASS");
  l.optional(c.amqp_mgmt2nodeside_user, "AMQP_MGMT2NODESIDE_USER");
  l.optional(c.amqp_mgmt2nodeside_pass, "AMQP_MGMT2NODESIDE_PASS");
  NDD_REQUIRED(amqp_mgmt2storage_user, "AMQP_MGMT2STORAGE_USER");
  NDD_REQUIRED(amqp_mgmt2storage_pass, "AMQP_MGMT2STORAGE_PASS");
  NDD_REQUIRED(amqp_mgmt2net_user, "AMQP_MGMT2NET_USER");
  NDD_REQUIRED(amqp_mgmt2net_pass, "AMQP_MGMT2NET_PASS");
  NDD_REQUIRED(amqp_mgmt2edge_user, "AMQP_MGMT2EDGE_USER");
  NDD_REQUIRED(amqp_mgmt2edge_pass, "AMQP_MGMT2EDGE_PASS");
  l.optional(c.amqp_mgmt2ndmp_user, "AMQP_MGMT2NDMP_USER");
  l.optional(c.amqp_mgmt2ndmp_pass, "AMQP_MGMT2NDMP_PASS");
  l.optional(c.amqp_mgmt2san_user, "AMQP_MGMT2SAN_USER");
  l.optional(c.amqp_mgmt2san_pass, "AMQP_MGMT2SAN_PASS");
  NDD_REQUIRED(amqp_mgmt2imgdistr_user, "AMQP_MGMT2IMGDISTR_USER");
  NDD_REQUIRED(amqp_mgmt2imgdistr_pass, "AMQP_MGMT2IMGDISTR_PASS");

  NDD_REQUIRED(database_url, "DATABASE_URL");
  l.optional(c.security_database_url, "SECURITY_DATABASE_URL");
  NDD_TEXT_DEFAULT(postgres_max_connections, "POSTGRES_MAX_CONNECTIONS", "20");
  NDD_TEXT_DEFAULT(postgres_min_connections, "POSTGRES_MIN_CONNECTIONS", "5");
  l.optional(c.postgres_connect_timeout, "POSTGRES_CONNECT_TIMEOUT");
  l.optional(c.postgres_idle_timeout, "POSTGRES_IDLE_TIMEOUT");
  l.optional(c.sqlite_database_url, "SQLITE_DATABASE_URL");
  NDD_TEXT_DEFAULT(sqlite_max_connections, "SQLITE_MAX_CONNECTIONS", "5");
  l.optional(c.sqlite_busy_timeout, "SQLITE_BUSY_TIMEOUT");
  l.optional(c.skip_postgres_migrations, "SKIP_POSTGRES_MIGRATIONS");
  l.optional(c.skip_sqlite_migrations, "SKIP_SQLITE_MIGRATIONS");
  l.optional(c.postgres_migrations_dir, "POSTGRES_MIGRATIONS_DIR");
  l.optional(c.sqlite_migrations_dir, "SQLITE_MIGRATIONS_DIR");

  l.optional(c.influx_url, "INFLUX_URL");
  NDD_REQUIRED(influx_user, "INFLUX_USER");
  NDD_REQUIRED(influx_password, "INFLUX_PASSWORD");
  l.optional(c.influx_database, "INFLUX_DATABASE");
  l.optional(c.influx_timeout, "INFLUX_TIMEOUT");
  l.optional(c.os_library_sync_timeout, "OS_LIBRARY_SYNC_TIMEOUT");
  l.optional(c.os_library_ports, "OS_LIBRARY_PORTS");
  NDD_TEXT_DEFAULT(image_import_status_poll_secs, "IMAGE_IMPORT_STATUS_POLL_SECS", "1");
  l.optional(c.image_import_min_bandwidth_mbit, "IMAGE_IMPORT_MIN_BANDWIDTH_MBIT");
  l.optional(c.image_import_timeout_margin_secs, "IMAGE_IMPORT_TIMEOUT_MARGIN_SECS");
  NDD_TEXT_DEFAULT(image_import_max_redispatch, "IMAGE_IMPORT_MAX_REDISPATCH", "1");
  NDD_TEXT_DEFAULT(security_intent_write_timeout_secs, "SECURITY_INTENT_WRITE_TIMEOUT_SECS", "2");

  l.optional(c.cluster_management_ip, "CLUSTER_MANAGEMENT_IP");
  l.optional(c.cluster_management_port, "CLUSTER_MANAGEMENT_PORT");
  NDD_TEXT_DEFAULT(zmq_receive_timeout, "ZMQ_RECEIVE_TIMEOUT", "59000");
  NDD_TEXT_DEFAULT(zmq_send_timeout, "ZMQ_SEND_TIMEOUT", "3000");
  l.optional(c.cluster_id, "CLUSTER_ID");
  NDD_REQUIRED(cluster_node_quantity, "CLUSTER_NODE_QUANTITY");
  NDD_REQUIRED(cluster_node_base, "CLUSTER_NODE_BASE");
  NDD_TEXT_DEFAULT(vlan_id_min, "VLAN_ID_MIN", "1");
  NDD_TEXT_DEFAULT(vlan_id_max, "VLAN_ID_MAX", "4094");

  l.optional(c.amqp_queue_prefix, "AMQP_QUEUE_PREFIX");
  l.optional(c.base_url, "BASE_URL");
  l.optional(c.amqp_console_proxy_user, "AMQP_CONSOLE_PROXY_USER");
  l.optional(c.amqp_imgdistr_event_user, "AMQP_IMGDISTR_EVENT_USER");
  l.optional(c.amqp_ndmp_agent_user, "AMQP_NDMP_AGENT_USER");
  l.optional(c.amqp_edge_ctrl_pwd, "AMQP_EDGE_CTRL_PWD");
  l.optional(c.amqp_mgmt_api_url, "AMQP_MGMT_API_URL");
  l.optional(c.amqp_mgmt_api_user, "AMQP_MGMT_API_USER");
  l.optional(c.amqp_mgmt_api_pass, "AMQP_MGMT_API_PASS");
  l.optional(c.edge_vm_ssh_authorized_key, "EDGE_VM_SSH_AUTHORIZED_KEY");
  l.optional(c.edge_vm_root_password_hash, "EDGE_VM_ROOT_PASSWORD_HASH");
  l.optional(c.kms_host, "KMS_HOST");
  l.optional(c.iscsi_naming_authority, "ISCSI_NAMING_AUTHORITY");
  l.optional(c.stor_refeeder_enabled, "STOR_REFEEDER_ENABLED");
  l.optional(c.stor_refeeder_interval_secs, "STOR_REFEEDER_INTERVAL_SECS");
  l.optional(c.status_map_dir, "STATUS_MAP_DIR");

  NDD_TEXT_DEFAULT(async_request_timeout_secs, "ASYNC_REQUEST_TIMEOUT_SECS", "21600");
  NDD_TEXT_DEFAULT(async_progress_grace_secs, "ASYNC_PROGRESS_GRACE_SECS", "900");
  NDD_TEXT_DEFAULT(async_store_grace_secs, "ASYNC_STORE_GRACE_SECS", "3600");
  l.optional(c.vm_liveness_probe_timeout_secs, "VM_LIVENESS_PROBE_TIMEOUT_SECS");
  l.optional(c.vm_liveness_probe_enabled, "VM_LIVENESS_PROBE_ENABLED");
  l.optional(c.pool_stop_vm_drain_enabled, "POOL_STOP_VM_DRAIN_ENABLED");
  NDD_TEXT_DEFAULT(tsc_freq, "TSC_FREQ", "0");
  NDD_TEXT_DEFAULT(lm_port_min, "LM_PORT_MIN", "221");
  NDD_TEXT_DEFAULT(lm_port_max, "LM_PORT_MAX", "238");
  l.optional(c.lm_default_timeout_sec, "LM_DEFAULT_TIMEOUT_SEC");
  l.optional(c.lm_default_switchover_ms, "LM_DEFAULT_SWITCHOVER_MS");
  l.optional(c.dispatcher_instance, "DISPATCHER_INSTANCE");
  l.optional(c.request_deadline_secs, "REQUEST_DEADLINE_SECS");
  l.optional(c.request_max_bytes, "REQUEST_MAX_BYTES");

  l.optional(c.smtp_host, "SMTP_HOST");
  l.optional(c.smtp_port, "SMTP_PORT");
  l.optional(c.smtp_timeout, "SMTP_TIMEOUT");
  l.optional(c.smtp_send_from, "SMTP_SEND_FROM");
  return c;
}

#undef NDD_REQUIRED
#undef NDD_TEXT_DEFAULT

Result<Config, std::string> Config::load() {
  load_dotenv_overlay();
  auto c = from_env();
  if (!c) return unexpected(c.error().display());
  return std::move(*c);
}

namespace {
// Filled once, never cleared: readers pay one acquire load and no lock.
std::atomic<const Config*> g_config{nullptr};
}  // namespace

const Config& Config::global() {
  const Config* c = g_config.load(std::memory_order_acquire);
  if (c == nullptr) nivaro_observability::fatal_fault("Config not initialized");
  return *c;
}

Result<void, std::string> Config::set_global(Config config) {
  auto fresh = std::make_unique<Config>(std::move(config));
  const Config* expected = nullptr;
  if (!g_config.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                        std::memory_order_acquire))
    return unexpected(std::string("Config already set"));
  fresh.release();  // lives until the process ends
  return {};
}

}  // namespace ndd::config
