#include <cctype>

#include "config/mask.hpp"

#include "config/config.hpp"
#include "config/url.hpp"

namespace ndd::config {
namespace {

constexpr std::string_view kMask = "***";

bool iequals_at(std::string_view s, std::size_t pos, std::string_view word) {
  if (pos + word.size() > s.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[pos + i])) != word[i]) return false;
  return true;
}

// Masks the value of every `password=` parameter (query string or key=value connection string).
std::string mask_password_params(std::string s) {
  constexpr std::string_view key = "password=";
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (iequals_at(s, pos, key) &&
        (pos == 0 || s[pos - 1] == '?' || s[pos - 1] == '&' || s[pos - 1] == ';' ||
         std::isspace(static_cast<unsigned char>(s[pos - 1])))) {
      std::size_t begin = pos + key.size();
      std::size_t end = begin;
      if (end < s.size() && s[end] == '\'') {  // quoted keyword value: up to the closing quote
        ++end;
        while (end < s.size() && s[end] != '\'') end += s[end] == '\\' ? 2 : 1;
        end = std::min(end + 1, s.size());
      } else {
        while (end < s.size() && s[end] != '&' && s[end] != '#' && s[end] != ';' &&
               !std::isspace(static_cast<unsigned char>(s[end])))
          ++end;
      }
      if (end > begin) s.replace(begin, end - begin, kMask);
      pos = begin + kMask.size();
      continue;
    }
    ++pos;
  }
  return s;
}

std::string secret(std::string_view value) { return value.empty() ? std::string() : std::string(kMask); }

}  // namespace

std::string mask_url_password(std::string_view url) {
  std::string out(url);
  if (const auto info = read_url(out).user_info) {
    auto colon = out.find(':', info->begin);
    if (colon != std::string::npos && colon < info->end) out.replace(colon + 1, info->end - colon - 1, kMask);
  }
  return mask_password_params(std::move(out));
}

std::string mask_url_user_info(std::string_view url) {
  std::string out(url);
  if (const auto info = read_url(out).user_info) out.replace(info->begin, info->end - info->begin, kMask);
  return mask_password_params(std::move(out));
}

std::string to_log_string(const Config& c) {
  std::string out = "Config { ";
  bool first = true;
  auto field = [&](std::string_view name, const auto& value) {
    if (!first) out += ", ";
    first = false;
    using V = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<V, std::string>)
      fmt::format_to(std::back_inserter(out), "{}: {:?}", name, value);
    else if constexpr (std::is_same_v<V, std::uint8_t>)
      fmt::format_to(std::back_inserter(out), "{}: {}", name, static_cast<unsigned>(value));
    else
      fmt::format_to(std::back_inserter(out), "{}: {}", name, value);
  };
  auto url = [&](std::string_view name, const std::string& value) { field(name, mask_url_password(value)); };
  auto pass = [&](std::string_view name, const std::string& value) { field(name, secret(value)); };

  field("amqp_host", c.amqp_host);
  field("amqp_port", c.amqp_port);
  field("amqp_heartbeat", c.amqp_heartbeat);
  field("amqp_connection_timeout", c.amqp_connection_timeout);
  field("amqp_retry_delay", c.amqp_retry_delay);
  field("amqp_pool_size", c.amqp_pool_size);
  field("amqp_prefetch_count", c.amqp_prefetch_count);
  field("amqp_mgmt_dispatcher_user", c.amqp_mgmt_dispatcher_user);
  pass("amqp_mgmt_dispatcher_pass", c.amqp_mgmt_dispatcher_pass);
  field("amqp_mgmt2vi_user", c.amqp_mgmt2vi_user);
  pass("amqp_mgmt2vi_pass", c.amqp_mgmt2vi_pass);
  field("amqp_mgmt2nodeside_user", c.amqp_mgmt2nodeside_user);
  pass("amqp_mgmt2nodeside_pass", c.amqp_mgmt2nodeside_pass);
  field("amqp_mgmt2storage_user", c.amqp_mgmt2storage_user);
  pass("amqp_mgmt2storage_pass", c.amqp_mgmt2storage_pass);
  field("amqp_mgmt2net_user", c.amqp_mgmt2net_user);
  pass("amqp_mgmt2net_pass", c.amqp_mgmt2net_pass);
  field("amqp_mgmt2edge_user", c.amqp_mgmt2edge_user);
  pass("amqp_mgmt2edge_pass", c.amqp_mgmt2edge_pass);
  field("amqp_mgmt2ndmp_user", c.amqp_mgmt2ndmp_user);
  pass("amqp_mgmt2ndmp_pass", c.amqp_mgmt2ndmp_pass);
  field("amqp_mgmt2san_user", c.amqp_mgmt2san_user);
  pass("amqp_mgmt2san_pass", c.amqp_mgmt2san_pass);
  field("amqp_mgmt2imgdistr_user", c.amqp_mgmt2imgdistr_user);
  pass("amqp_mgmt2imgdistr_pass", c.amqp_mgmt2imgdistr_pass);
  url("database_url", c.database_url);
  url("security_database_url", c.security_database_url);
  field("postgres_max_connections", c.postgres_max_connections);
  field("postgres_min_connections", c.postgres_min_connections);
  field("postgres_connect_timeout", c.postgres_connect_timeout);
  field("postgres_idle_timeout", c.postgres_idle_timeout);
  url("sqlite_database_url", c.sqlite_database_url);
  field("sqlite_max_connections", c.sqlite_max_connections);
  field("sqlite_busy_timeout", c.sqlite_busy_timeout);
  field("skip_postgres_migrations", c.skip_postgres_migrations);
  field("skip_sqlite_migrations", c.skip_sqlite_migrations);
  field("postgres_migrations_dir", c.postgres_migrations_dir);
  field("sqlite_migrations_dir", c.sqlite_migrations_dir);
  url("influx_url", c.influx_url);
  field("influx_user", c.influx_user);
  pass("influx_password", c.influx_password);
  field("influx_database", c.influx_database);
  field("influx_timeout", c.influx_timeout);
  field("os_library_sync_timeout", c.os_library_sync_timeout);
  field("os_library_ports", c.os_library_ports);
  field("image_import_status_poll_secs", c.image_import_status_poll_secs);
  field("image_import_min_bandwidth_mbit", c.image_import_min_bandwidth_mbit);
  field("image_import_timeout_margin_secs", c.image_import_timeout_margin_secs);
  field("image_import_max_redispatch", c.image_import_max_redispatch);
  field("security_intent_write_timeout_secs", c.security_intent_write_timeout_secs);
  field("cluster_management_ip", c.cluster_management_ip);
  field("cluster_management_port", c.cluster_management_port);
  field("zmq_receive_timeout", c.zmq_receive_timeout);
  field("zmq_send_timeout", c.zmq_send_timeout);
  field("cluster_id", c.cluster_id);
  field("cluster_node_quantity", c.cluster_node_quantity);
  field("cluster_node_base", c.cluster_node_base);
  field("vlan_id_min", c.vlan_id_min);
  field("vlan_id_max", c.vlan_id_max);
  field("amqp_queue_prefix", c.amqp_queue_prefix);
  url("base_url", c.base_url);
  field("amqp_console_proxy_user", c.amqp_console_proxy_user);
  field("amqp_imgdistr_event_user", c.amqp_imgdistr_event_user);
  field("amqp_ndmp_agent_user", c.amqp_ndmp_agent_user);
  pass("amqp_edge_ctrl_pwd", c.amqp_edge_ctrl_pwd);
  url("amqp_mgmt_api_url", c.amqp_mgmt_api_url);
  field("amqp_mgmt_api_user", c.amqp_mgmt_api_user);
  pass("amqp_mgmt_api_pass", c.amqp_mgmt_api_pass);
  field("edge_vm_ssh_authorized_key", c.edge_vm_ssh_authorized_key);
  pass("edge_vm_root_password_hash", c.edge_vm_root_password_hash);
  field("kms_host", c.kms_host);
  field("iscsi_naming_authority", c.iscsi_naming_authority);
  field("stor_refeeder_enabled", c.stor_refeeder_enabled);
  field("stor_refeeder_interval_secs", c.stor_refeeder_interval_secs);
  field("status_map_dir", c.status_map_dir);
  field("async_request_timeout_secs", c.async_request_timeout_secs);
  field("async_progress_grace_secs", c.async_progress_grace_secs);
  field("async_store_grace_secs", c.async_store_grace_secs);
  field("vm_liveness_probe_timeout_secs", c.vm_liveness_probe_timeout_secs);
  field("vm_liveness_probe_enabled", c.vm_liveness_probe_enabled);
  field("pool_stop_vm_drain_enabled", c.pool_stop_vm_drain_enabled);
  field("tsc_freq", c.tsc_freq);
  field("lm_port_min", c.lm_port_min);
  field("lm_port_max", c.lm_port_max);
  field("lm_default_timeout_sec", c.lm_default_timeout_sec);
  field("lm_default_switchover_ms", c.lm_default_switchover_ms);
  field("dispatcher_instance", c.dispatcher_instance);
  field("request_deadline_secs", c.request_deadline_secs);
  field("request_max_bytes", c.request_max_bytes);
  field("smtp_host", c.smtp_host);
  field("smtp_port", c.smtp_port);
  field("smtp_timeout", c.smtp_timeout);
  field("smtp_send_from", c.smtp_send_from);
  out += " }";
  return out;
}

}  // namespace ndd::config
