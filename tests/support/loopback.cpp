#include "support/loopback.hpp"

#include <libpq-fe.h>

#include <string_view>

#include <fmt/format.h>

#include "config/dotenv.hpp"
#include "config/url.hpp"
#include "core/ip_address.hpp"

namespace nivaro_test {

namespace {

using Env = std::map<std::string, std::string>;

std::optional<std::string> value(const Env& env, const std::string& name) {
  if (auto it = env.find(name); it != env.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> refuse_host(std::string_view variable, std::string_view host) {
  if (ndd::core::is_loopback_host(host)) return std::nullopt;
  if (host.empty()) return fmt::format("{} names no host that can be read", variable);
  return fmt::format("{} names {}, which is not a loopback address", variable, host);
}

// The host of a URL ("" when it has none or cannot be read).
std::string url_host(const std::string& url) { return ndd::config::read_url(url, true).host; }

// Every host libpq would try for `conninfo` (URL or keyword form); a socket directory or an
// empty host stays on this machine.
std::optional<std::string> refuse_database(std::string_view variable, const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    std::string text = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    return fmt::format("{} cannot be read: {}", variable, text);
  }
  std::optional<std::string> refusal;
  for (PQconninfoOption* o = options; o->keyword != nullptr && !refusal; ++o) {
    const std::string_view keyword = o->keyword;
    if ((keyword != "host" && keyword != "hostaddr") || o->val == nullptr) continue;
    std::string_view hosts = o->val;
    while (!refusal) {
      const auto comma = hosts.find(',');
      const std::string_view host = hosts.substr(0, comma);
      if (!host.empty() && host.front() != '/' && host.front() != '@') refusal = refuse_host(variable, host);
      if (comma == std::string_view::npos) break;
      hosts.remove_prefix(comma + 1);
    }
  }
  PQconninfoFree(options);
  return refusal;
}

}  // namespace

std::optional<std::string> foreign_endpoint(const Env& given, const std::filesystem::path& cwd) {
  Env env = given;
  if (auto dotenv = ndd::config::read_nearest_dotenv(cwd))
    for (auto& [name, text] : dotenv->entries) env.try_emplace(name, text);

  const auto cluster = value(env, "CLUSTER_MANAGEMENT_IP");
  if (!cluster) return "CLUSTER_MANAGEMENT_IP is unset, so the service would dial its built-in 172.17.127.1";
  if (!cluster->empty())
    if (auto r = refuse_host("CLUSTER_MANAGEMENT_IP", *cluster)) return r;
  if (auto r = refuse_host("AMQP_HOST", value(env, "AMQP_HOST").value_or("localhost"))) return r;
  const std::string influx = value(env, "INFLUX_URL").value_or("http://localhost:8086");
  if (auto r = refuse_host("INFLUX_URL", url_host(influx))) return r;
  if (const auto mgmt = value(env, "AMQP_MGMT_API_URL"); mgmt && !mgmt->empty())
    if (auto r = refuse_host("AMQP_MGMT_API_URL", url_host(*mgmt))) return r;
  if (const auto smtp = value(env, "SMTP_HOST"); smtp && !smtp->empty())
    if (auto r = refuse_host("SMTP_HOST", *smtp)) return r;
  for (const char* variable : {"DATABASE_URL", "SECURITY_DATABASE_URL"})
    if (const auto url = value(env, variable); url && !url->empty())
      if (auto r = refuse_database(variable, *url)) return r;
  return std::nullopt;
}

}  // namespace nivaro_test
