/*
 * Copies the mail settings out of the configuration, hands them to the mail library and returns a
 * copy of the mailer it installs, or returns nothing before touching the library when no host is
 * configured.
 */
#include "init/smtp.hpp"

#include <algorithm>
#include <chrono>

#include "nivaro_observability/log.hpp"
#include "nivaro_smtp/smtp.hpp"

namespace ndd::init {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::init::smtp";
// In nanoseconds this is 10^18, below the signed 64-bit limit of about 9.2 * 10^18.
constexpr std::uint64_t kMaxTimeoutMs = 1'000'000'000'000;  // about 31 years
}  // namespace

std::optional<nivaro_smtp::Mailer> init_smtp(const config::Config& cfg) {
  if (cfg.smtp_host.empty()) {
    NLOG_WARN(kLogTarget, "SMTP_HOST not set \u2014 email notifications disabled");
    return std::nullopt;
  }
  nivaro_smtp::SmtpSettings settings;
  settings.host = cfg.smtp_host;
  // An empty sender keeps whatever SmtpSettings starts with.
  if (!cfg.smtp_send_from.empty()) settings.send_from = cfg.smtp_send_from;
  // Clamped so that an absurd value cannot overflow the nanosecond duration.
  settings.timeout = std::chrono::milliseconds(std::min<std::uint64_t>(cfg.smtp_timeout, kMaxTimeoutMs));
  settings.port = cfg.smtp_port;
  const nivaro_smtp::Mailer& mailer = nivaro_smtp::init_pool(std::move(settings));
  NLOG_INFO(kLogTarget, "SMTP initialized: host={}, port={}", cfg.smtp_host, cfg.smtp_port);
  return mailer;
}

}  // namespace ndd::init
