/*
 * Keeps one mailer for the whole process and sends through it. init_pool has to run before send,
 * which otherwise returns an error; mailer gives null until then.
 */
#include <atomic>
#include <memory>
#include <mutex>

#include "nivaro_smtp/smtp.hpp"

namespace nivaro_smtp {

namespace {

// Filled once under the gate, then read without locking; never cleared.
std::atomic<const Mailer*> g_mailer{nullptr};
std::mutex g_gate;

}  // namespace

// The first call decides: later ones get the existing mailer and their settings are ignored. The
// second load, under the lock, catches a thread that built it while this one waited.
const Mailer& init_pool(SmtpSettings settings) {
  if (const Mailer* m = g_mailer.load(std::memory_order_acquire)) return *m;
  std::lock_guard lock(g_gate);
  if (const Mailer* m = g_mailer.load(std::memory_order_acquire)) return *m;
  PoolLimits limits{.max_size = 10, .min_idle = 0, .idle_timeout = std::chrono::seconds(60)};
  // Lives for the whole process, like the slot that points at it.
  auto* built = new Mailer{SmtpTransport(std::move(settings.host), settings.port, settings.timeout, limits),
                           std::move(settings.send_from)};
  g_mailer.store(built, std::memory_order_release);
  return *built;
}

const Mailer* mailer() noexcept { return g_mailer.load(std::memory_order_acquire); }

std::expected<void, SmtpError> send(std::optional<std::string> from, std::vector<std::string> to,
                                    std::string subject, std::string body) {
  const Mailer* m = mailer();
  if (!m) return std::unexpected(SmtpError{"SMTP connection pool not initialized"});
  if (!from) from = m->send_from;
  // An empty sender passed by the caller is an error too; the configured one replaces just an
  // absent one.
  if (!from || from->empty()) return std::unexpected(SmtpError{"no sender address configured"});
  return m->transport.send(Email{std::move(*from), std::move(to), std::move(subject), std::move(body)});
}

}  // namespace nivaro_smtp
