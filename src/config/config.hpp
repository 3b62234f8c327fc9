// The configuration record: every setting the dispatcher takes from its process environment.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/result.hpp"

namespace ndd::config {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::config";

// The failure of one environment read or of a whole load.
class ConfigLoadError {
 public:
  enum class Kind { MissingVar, ParseError };

  static ConfigLoadError missing_var(std::string_view name);
  static ConfigLoadError parse_error(std::string_view name);
  // A numeric default held as text that does not convert; `fault` is the converter's text.
  static ConfigLoadError bad_default(std::string_view name, std::string_view fault);

  Kind kind() const noexcept { return kind_; }
  // The carried text, e.g. "Missing env var DATABASE_URL".
  const std::string& text() const noexcept { return text_; }
  // The display form, e.g. "Missing env var: Missing env var DATABASE_URL".
  std::string display() const;

  bool operator==(const ConfigLoadError&) const = default;

 private:
  ConfigLoadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The eight target types of the environment readers.
template <class T>
concept EnvValue = std::same_as<T, std::string> || std::same_as<T, bool> ||
                   std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> ||
                   std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t> ||
                   std::same_as<T, std::int32_t> || std::same_as<T, std::int64_t>;

// Reads `name` (process environment first, then the .env overlay) and converts it: text as
// stored; bool only "true"/"false"; integers decimal digits with one optional '+' ('-' too for
// the signed types), within range. Absent or non-UTF-8: MissingVar; no conversion: ParseError.
template <EnvValue T>
Result<T, ConfigLoadError> get_env(std::string_view name);

extern template Result<std::string, ConfigLoadError> get_env<std::string>(std::string_view);
extern template Result<bool, ConfigLoadError> get_env<bool>(std::string_view);
extern template Result<std::uint8_t, ConfigLoadError> get_env<std::uint8_t>(std::string_view);
extern template Result<std::uint16_t, ConfigLoadError> get_env<std::uint16_t>(std::string_view);
extern template Result<std::uint32_t, ConfigLoadError> get_env<std::uint32_t>(std::string_view);
extern template Result<std::uint64_t, ConfigLoadError> get_env<std::uint64_t>(std::string_view);
extern template Result<std::int32_t, ConfigLoadError> get_env<std::int32_t>(std::string_view);
extern template Result<std::int64_t, ConfigLoadError> get_env<std::int64_t>(std::string_view);

// One field per environment variable, in reading order. Member defaults are the built-in
// defaults; required variables default to empty/0 here and must come from the environment.
struct Config {
  // AMQP broker and virtual hosts
  std::string amqp_host = "localhost";
  std::uint16_t amqp_port = 5672;
  std::uint16_t amqp_heartbeat = 65;  // seconds
  std::uint64_t amqp_connection_timeout = 3;
  std::uint64_t amqp_retry_delay = 2;  // seconds
  std::uint32_t amqp_pool_size = 10;
  std::uint16_t amqp_prefetch_count = 32;
  std::string amqp_mgmt_dispatcher_user;  // required
  std::string amqp_mgmt_dispatcher_pass;  // required
  std::string amqp_mgmt2vi_user;          // required
  std::string amqp_mgmt2vi_pass;          // required
  std::string amqp_mgmt2nodeside_user;
  std::string amqp_mgmt2nodeside_pass;
  std::string amqp_mgmt2storage_user;  // required
  std::string amqp_mgmt2storage_pass;  // required
  std::string amqp_mgmt2net_user;      // required
  std::string amqp_mgmt2net_pass;      // required
  std::string amqp_mgmt2edge_user;     // required
  std::string amqp_mgmt2edge_pass;     // required
  std::string amqp_mgmt2ndmp_user;
  std::string amqp_mgmt2ndmp_pass;
  std::string amqp_mgmt2san_user;
  std::string amqp_mgmt2san_pass;
  std::string amqp_mgmt2imgdistr_user;  // required
  std::string amqp_mgmt2imgdistr_pass;  // required

  // PostgreSQL, SQLite and schema migrations
  std::string database_url;  // required
  std::string security_database_url;
  std::uint32_t postgres_max_connections = 20;
  std::uint32_t postgres_min_connections = 5;
  std::uint64_t postgres_connect_timeout = 10;  // seconds
  std::uint64_t postgres_idle_timeout = 600;    // seconds
  std::string sqlite_database_url = "/var/db/sqlite/nivaro_dispatcher.db";
  std::uint32_t sqlite_max_connections = 5;
  std::uint64_t sqlite_busy_timeout = 5000;  // milliseconds
  bool skip_postgres_migrations = false;
  bool skip_sqlite_migrations = false;
  std::string postgres_migrations_dir;
  std::string sqlite_migrations_dir;

  // InfluxDB, OS library, image import and security events
  std::string influx_url = "http://localhost:8086";
  std::string influx_user;      // required
  std::string influx_password;  // required
  std::string influx_database = "telegraf";
  std::uint64_t influx_timeout = 10;                    // seconds
  std::uint64_t os_library_sync_timeout = 15;           // seconds
  // Ports an OS library source may use besides 80 and 443, comma-separated ("8443,8080").
  std::string os_library_ports;
  std::uint64_t image_import_status_poll_secs = 1;      // seconds
  std::uint64_t image_import_min_bandwidth_mbit = 100;  // Mbit/s
  std::uint64_t image_import_timeout_margin_secs = 300;
  std::uint32_t image_import_max_redispatch = 1;
  std::uint64_t security_intent_write_timeout_secs = 2;

  // Cluster management service, cluster identity and networks
  std::string cluster_management_ip = "172.17.127.1";
  std::uint16_t cluster_management_port = 1100;
  std::int32_t zmq_receive_timeout = 59000;  // milliseconds
  std::int32_t zmq_send_timeout = 3000;      // milliseconds
  std::uint16_t cluster_id = 127;
  std::uint32_t cluster_node_quantity = 0;  // required
  std::uint32_t cluster_node_base = 0;      // required
  std::int32_t vlan_id_min = 1;
  std::int32_t vlan_id_max = 4094;

  // Agents, consoles and capacity feeder
  std::string amqp_queue_prefix = "desk_";
  std::string base_url;
  // The broker user the console proxy publishes as; console events from any other are dropped.
  std::string amqp_console_proxy_user = "console_proxy";
  // The broker user the image distributor publishes as; empty: AMQP_MGMT2IMGDISTR_USER. Its
  // events naming any other are dropped.
  std::string amqp_imgdistr_event_user;
  // The broker user the NDMP agent publishes as; an event naming any other user is dropped.
  std::string amqp_ndmp_agent_user = "ndmp_agent";
  // Handed to edge routers; a deployment overrides it. Never logged (see to_log_string).
  std::string amqp_edge_ctrl_pwd = "Qm7Tz4Kp9Wx2Rb8Nd5L";
  // The broker's management HTTP API, where each edge router gets a broker user of its own; empty
  // URL: http://<AMQP_HOST>:15672. Without a user and password no edge can be created. The
  // password is never logged.
  std::string amqp_mgmt_api_url;
  std::string amqp_mgmt_api_user;
  std::string amqp_mgmt_api_pass;
  // The root credentials of edge router VMs: one OpenSSH public key line and a SHA-512-crypt
  // hash. No built-in value; the hash is never logged.
  std::string edge_vm_ssh_authorized_key;
  std::string edge_vm_root_password_hash;
  std::string kms_host = "kms.localdomain";
  // The naming authority (reverse-domain form) of the iSCSI targets the tenants get:
  // "iqn.2024-01.<authority>:<storage name>".
  std::string iscsi_naming_authority = "local.nivaro";
  bool stor_refeeder_enabled = false;
  std::uint64_t stor_refeeder_interval_secs = 60;
  // The service's own folder of the periodic timer's status map file (status.map.json); created
  // (mode 0750) when missing.
  std::string status_map_dir = "/var/db/nivaro";

  // Asynchronous requests, VM flows and live migration
  std::int64_t async_request_timeout_secs = 21600;
  std::int64_t async_progress_grace_secs = 900;
  std::int64_t async_store_grace_secs = 3600;
  std::uint64_t vm_liveness_probe_timeout_secs = 10;
  std::uint8_t vm_liveness_probe_enabled = 1;   // 0 off, anything else on
  std::uint8_t pool_stop_vm_drain_enabled = 1;  // 0 off, anything else on
  std::uint64_t tsc_freq = 0;                   // Hz; 0 asks the system at start
  std::int32_t lm_port_min = 221;
  std::int32_t lm_port_max = 238;
  std::uint64_t lm_default_timeout_sec = 300;
  std::uint64_t lm_default_switchover_ms = 100;
  // This dispatcher among the instances that share the database and the broker: the claims it
  // makes carry it, and its start-up finalises only its own unanswered requests. Empty: the host
  // name. Keep it stable across restarts and different between instances.
  std::string dispatcher_instance;
  // How long one client request may take, its retries while the database or broker is away
  // included; a value below 1 counts as 1.
  std::uint64_t request_deadline_secs = 30;
  // The largest body taken on the dispatch and authentication queues; a larger one is refused
  // unread (-32600).
  std::uint64_t request_max_bytes = 4194304;

  // SMTP
  std::string smtp_host;  // empty: no e-mail notifications
  std::uint16_t smtp_port = 25;
  std::uint64_t smtp_timeout = 15000;  // milliseconds
  std::string smtp_send_from = "no-reply@localhost";

  bool operator==(const Config&) const = default;

  // Reads every variable in order; the first failing required variable ends the load.
  static Result<Config, ConfigLoadError> from_env();
  // Takes in the .env file (through the loader's overlay, never the process environment), then
  // from_env; the error is the display text.
  static Result<Config, std::string> load();

  // The record of the running service; a fatal fault ("Config not initialized") before set_global.
  static const Config& global();
  // Fills the once-slot; a second call returns "Config already set" and drops `config`.
  static Result<void, std::string> set_global(Config config);

  // Asks the system for the TSC frequency when TSC_FREQ gave none; problems are WARN events.
  void resolve_tsc_freq();
  // The same with another program in place of "sysctl" (a name looked up in PATH, or a path).
  void resolve_tsc_freq(std::string_view sysctl_program);

  // The first failing check's text, in a fixed order.
  Result<void, std::string> validate() const;
  // AMQP_MGMT_API_URL, or the broker host's standard management port when it is empty.
  std::string amqp_mgmt_api_address() const;
};

// One line "Config { field: value, … }" safe for logs: passwords masked, URL passwords masked.
std::string to_log_string(const Config& config);

// `url` with the password of its user-info (scheme://user:pass@host) and any password=… parameter
// replaced by "***"; anything else is returned unchanged.
std::string mask_url_password(std::string_view url);

}  // namespace ndd::config

template <>
struct fmt::formatter<ndd::config::ConfigLoadError> : fmt::formatter<std::string_view> {
  auto format(const ndd::config::ConfigLoadError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};

template <>
struct fmt::formatter<ndd::config::Config> : fmt::formatter<std::string_view> {
  auto format(const ndd::config::Config& c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ndd::config::to_log_string(c), ctx);
  }
};
