#include <array>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/env_lock.hpp"
#include "config/parse.hpp"
#include "config/url.hpp"
#include "core/integer.hpp"
#include "nivaro_observability/log.hpp"
#include "platform/process.hpp"

namespace ndd::config {

Result<void, std::string> Config::validate() const {
  auto fail = [](const char* text) { return Result<void, std::string>(unexpected(std::string(text))); };
  if (database_url.empty()) return fail("DATABASE_URL is required");
  if (security_database_url.empty()) return fail("SECURITY_DATABASE_URL is required");
  if (cluster_management_ip.empty()) return fail("CLUSTER_MANAGEMENT_IP is required");
  if (cluster_node_quantity == 0) return fail("CLUSTER_NODE_QUANTITY must be greater than 0");
  // The bound of every exchange with the cluster management service; a negative one would wait
  // for ever.
  if (zmq_receive_timeout < 0) return fail("ZMQ_RECEIVE_TIMEOUT must not be negative");
  if (lm_port_min < 1 || lm_port_min > 65535) return fail("LM_PORT_MIN must be in range (0, 65536)");
  if (lm_port_max < 1 || lm_port_max > 65535) return fail("LM_PORT_MAX must be in range (0, 65536)");
  if (lm_port_min > lm_port_max) return fail("LM_PORT_MIN must be less than or equal to LM_PORT_MAX");
  if (!amqp_mgmt_api_url.empty()) {
    const auto parts = read_url(amqp_mgmt_api_url);
    if (parts.scheme != "http" && parts.scheme != "https")
      return fail("AMQP_MGMT_API_URL must be an http or https URL");
  }
  if (amqp_mgmt_api_user.empty() != amqp_mgmt_api_pass.empty())
    return fail("AMQP_MGMT_API_USER and AMQP_MGMT_API_PASS must be set together");
  return {};
}

std::string Config::amqp_mgmt_api_address() const {
  if (!amqp_mgmt_api_url.empty()) return amqp_mgmt_api_url;
  const bool bare_ipv6 = amqp_host.find(':') != std::string::npos && !amqp_host.starts_with('[');
  return bare_ipv6 ? fmt::format("http://[{}]:15672", amqp_host) : fmt::format("http://{}:15672", amqp_host);
}

void Config::resolve_tsc_freq() { resolve_tsc_freq("sysctl"); }

void Config::resolve_tsc_freq(std::string_view sysctl_program) {
  if (tsc_freq != 0) return;

  static const std::array<std::string, 2> kArgs = {"-n", "machdep.tsc_freq"};
  Result<platform::ProgramOutput, std::string> run;
  {
    // The spawn reads PATH and copies the environment.
    std::shared_lock lock(env_lock());
    run = platform::run_program(sysctl_program, kArgs);
  }
  if (!run) {
    NLOG_WARN(kLogTarget, "Failed to run sysctl: {}", run.error());
    return;
  }
  if (!run->success()) {
    NLOG_WARN(kLogTarget, "sysctl machdep.tsc_freq failed (exit {})", run->exit_code.value_or(-1));
    return;
  }
  const std::string decoded = utf8_lossy(run->stdout_text);
  const std::string_view text = trim(decoded);
  auto freq = core::parse_int<std::uint64_t>(text);
  if (!freq) {
    NLOG_WARN(kLogTarget, "Failed to parse machdep.tsc_freq '{}': {}", text, core::describe(freq.error()));
    return;
  }
  tsc_freq = *freq;
  // Fixed notation: fmt's plain precision would print 2.4 GHz as "2".
  NLOG_INFO(kLogTarget, "TSC freq from sysctl: {} ({:.1f} GHz)", tsc_freq,
            static_cast<double>(tsc_freq) / 1e9);
}

}  // namespace ndd::config
