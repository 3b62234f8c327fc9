/*
 * Turns committed security events into e-mails in two stages joined by bounded queues.
 * start_notification puts an event on the first queue without waiting for room. One worker takes
 * the events in turn, reads the settings from the database, compares severities and puts one
 * message per recipient on the second queue, and another worker sends those one at a time under a
 * per-minute cap. A failure ends that event or message with a log line and the workers go on. The
 * rest checks settings values: severity codes and the syntax of e-mail addresses, decided from the
 * text alone.
 */
#include "security_log/security_notify.hpp"

#include <cctype>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_kind.hpp"
#include "security_log/security_log_state.hpp"
#include "core/ip_address.hpp"
#include "db/entities/security/settings.hpp"
#include "error/dispatcher_error.hpp"
#include "nivaro_observability/log.hpp"
#include "services/mail.hpp"

namespace ndd::security_log {

namespace asio = boost::asio;
namespace ent = db::entities::security;

namespace {

constexpr std::string_view kEnabledKey = "security_log_email_enabled";
constexpr std::string_view kMinSeverityKey = "security_log_email_min_severity";
constexpr std::string_view kRecipientsKey = "security_log_email_recipients";


// A JSON array of strings, white space around it allowed and nothing else.
Result<std::vector<std::string>, std::string> parse_recipients(std::string_view text) {
  // With exceptions off, bad input gives a discarded value that carries no reason. The second,
  // throwing parse runs only then, to get the parser's message.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    try {
      (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return unexpected(std::string(e.what()));
    }
    return unexpected(std::string("invalid JSON"));
  }
  if (!doc.is_array()) return unexpected(fmt::format("invalid type: {}, expected a sequence", core::json_value_kind(doc)));
  std::vector<std::string> out;
  for (const auto& element : doc) {
    // One element of another kind refuses the whole list: ["x", 5] is an error, not a list of one.
    if (!element.is_string()) return unexpected(fmt::format("invalid type: {}, expected a string", core::json_value_kind(element)));
    out.push_back(element.get<std::string>());
  }
  return out;
}

// The timer lives in the coroutine's frame, so it lasts until the wait ends. A cancelled wait
// leaves by an exception, which ends the caller's loop too.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Presence is tested, not content, so a user id of 0 is still printed.
std::string format_event_actor(const SecurityEvent& event) {
  if (event.username && event.user_id) return fmt::format("{} (uid={})", *event.username, *event.user_id);
  if (event.username) return *event.username;
  if (event.user_id) return fmt::format("uid={}", *event.user_id);
  return "-";
}

// The type decides whether there is anything to print: an id or a name without it gives "-".
std::string format_event_object(const SecurityEvent& event) {
  if (!event.object_type) return "-";
  if (event.object_id && event.object_name)
    return fmt::format("{}/{} ({})", *event.object_type, *event.object_id, *event.object_name);
  if (event.object_id) return fmt::format("{}/{}", *event.object_type, *event.object_id);
  if (event.object_name) return fmt::format("{} ({})", *event.object_type, *event.object_name);
  return *event.object_type;
}

SecurityMail compose_security_email(std::string_view type_name, std::string_view severity_code,
                                    std::string_view severity_name, std::string_view time, const SecurityEvent& event) {
  SecurityMail mail;
  mail.subject = fmt::format("[Nivaro Security] {} \u2014 {}", type_name, severity_code);
  // Arguments fill the placeholders by position. The severity name comes before its code here, the
  // reverse of the parameter order.
  mail.body = fmt::format(
      "Событие безопасности\nНаименование: {}\nУровень: {} ({})\nДата/время: {}\nСубъект: {}\nОбъект: {}\n"
      "Результат: {}\nIP: {}",
      type_name, severity_name, severity_code, time, format_event_actor(event), format_event_object(event),
      event.result, event.remote_ip ? *event.remote_ip : std::string("-"));
  return mail;
}

// Sliding window with the oldest time in front. With a cap of 2 and sends at 0 s and 10 s, a call
// at 30 s returns 60 s. A call at 60 s drops the first entry, records itself and returns none.
std::optional<std::chrono::system_clock::time_point> take_mail_slot(std::deque<std::chrono::system_clock::time_point>& sent,
                                                                    std::uint32_t per_minute,
                                                                    std::chrono::system_clock::time_point now) {
  constexpr auto kWindow = std::chrono::minutes(1);
  while (!sent.empty() && sent.front() + kWindow <= now) sent.pop_front();
  // A refused call records nothing, so the caller has to ask again after waiting. The front exists
  // here, because the size is at least a cap of 1 or more.
  if (per_minute != 0 && sent.size() >= per_minute) return sent.front() + kWindow;
  sent.push_back(now);
  // A cap of 0 means no limit; keeping just the newest time stops the deque from growing with the
  // number of mails.
  if (per_minute == 0 && sent.size() > 1) sent.pop_front();
  return std::nullopt;
}

// The flag is tested and set under the mutex, so two callers at once cannot start a second pair of
// workers. A second mail worker would also share mail_sent, which has no lock.
void SecurityLog::ensure_notification_workers() {
  auto& s = *state_;
  std::lock_guard lock(s.notify_mu);
  if (s.notify_started) return;
  s.notify_started = true;
  s.notify_tasks.spawn("security notification", run_notification_worker());
  s.notify_tasks.spawn("security mail", run_mail_worker());
}

void SecurityLog::start_notification(std::string type_code, const SecurityEvent& event, std::int16_t severity_id) {
  auto& s = *state_;
  ensure_notification_workers();
  // The code is copied rather than moved, because the log lines below still need it.
  const auto pushed = s.notify_queue.push(detail::NotifyItem{type_code, event, severity_id});
  if (pushed == detail::BoundedQueue<detail::NotifyItem>::Push::Full) {
    // One counter serves both queues. An event refused here counts once, however many recipients
    // it would have had.
    const auto dropped = ++s.dropped_mails;
    NLOG_ERROR(kNotifyLogTarget, "email notify: queue full, event {} not offered for mail ({} dropped in total)",
               type_code, dropped);
  } else if (pushed == detail::BoundedQueue<detail::NotifyItem>::Push::Closed) {
    NLOG_DEBUG(kNotifyLogTarget, "email notify: stopped, event {} not offered for mail", type_code);
  }
}

std::uint64_t SecurityLog::dropped_mails() const noexcept { return state_->dropped_mails.load(); }

// Finishes one event before taking the next, so a slow database lengthens the queue instead of
// adding parallel queries. An empty pop ends the loop.
asio::awaitable<void> SecurityLog::run_notification_worker() {
  auto self = shared_from_this();
  while (auto item = co_await state_->notify_queue.pop())
    co_await notify_security_event_email(std::move(item->type_code), std::move(item->event), item->severity_id);
}

// Each early return means no mail for this event. The settings are read anew for each event, so a
// change applies from the next one on. The parameters are taken by value because the coroutine may
// outlive the caller's arguments.
asio::awaitable<void> SecurityLog::notify_security_event_email(std::string type_code, SecurityEvent event,
                                                               std::int16_t severity_id) {
  auto self = shared_from_this();
  auto& s = *state_;
  if (!s.deps.pool) {
    NLOG_DEBUG(kNotifyLogTarget, "email notify skipped — no security pool: {}",
               error::DispatcherError::DatabaseError("Security PostgreSQL pool not initialized").to_string());
    co_return;
  }
  auto& pool = *s.deps.pool;
  auto settings = co_await pool.with_connection([](db::Tx& tx) { return ent::fetch_email_settings(tx); });
  if (!settings) {
    // A notification cut short by the shutdown is not a failure to report.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    NLOG_ERROR(kNotifyLogTarget, "email notify: failed to load email_settings: {}", settings.error().text());
    co_return;
  }
  auto enabled = settings->find(std::string(kEnabledKey));
  // Only the exact text "true" turns mail on; a missing key, "1" or "TRUE" leaves it off.
  if (enabled == settings->end() || enabled->second != "true") co_return;

  auto min = settings->find(std::string(kMinSeverityKey));
  // A missing setting means "alert". An unknown code is not replaced by that default but stops the
  // notification with a warning below.
  const std::string min_code = min == settings->end() ? std::string("alert") : min->second;
  auto threshold =
      co_await pool.with_connection([&](db::Tx& tx) { return ent::find_event_severity_by_code(tx, min_code); });
  if (!threshold) {
    NLOG_ERROR(kNotifyLogTarget, "email notify: failed to resolve severity: {}", threshold.error().text());
    co_return;
  }
  // The outer result says whether the query worked, the inner optional whether the code exists.
  // With a threshold id of 2, events with ids 1 and 2 go on and 3 stops.
  if (!*threshold) {
    NLOG_WARN(kNotifyLogTarget, "email notify: unknown min_severity code '{}'", min_code);
    co_return;
  }
  // A smaller id is more severe.
  if (severity_id > (*threshold)->id) co_return;

  auto listed = settings->find(std::string(kRecipientsKey));
  // A missing list is read as an empty one, so it ends quietly below and not as a parse error.
  auto recipients = parse_recipients(listed == settings->end() ? std::string_view("[]") : listed->second);
  if (!recipients) {
    NLOG_ERROR(kNotifyLogTarget, "email notify: failed to parse recipients: {}", recipients.error());
    co_return;
  }
  if (recipients->empty()) co_return;
  // Tested after the recipients, so a missing mailer is reported only when there is mail to send.
  if (!s.deps.mailer) {
    NLOG_ERROR(kNotifyLogTarget, "email notify: SMTP not available: {}", "SMTP connection pool not initialized");
    co_return;
  }

  auto type = co_await pool.with_connection([&](db::Tx& tx) { return ent::find_security_event_type(tx, type_code); });
  // A failed or empty lookup does not hold the mail back: the type code stands in for the name,
  // and the severity below has fallbacks of its own.
  const std::string type_name = type && *type ? (*type)->name_ru : type_code;
  auto severity = co_await pool.with_connection([&](db::Tx& tx) { return ent::find_event_severity_by_id(tx, severity_id); });
  const bool known = severity && *severity;
  const std::string severity_code = known ? (*severity)->code : std::string("unknown");
  const std::string severity_name = known ? (*severity)->name_ru : std::string("Неизвестный");

  // The time in the mail is the moment of composing, taken from the log's clock.
  const auto time = format_rfc3339_utc(s.now());
  const auto mail = compose_security_email(type_name, severity_code, severity_name, time, event);
  // When this method is called without start_notification, the mail worker must still be there to
  // empty the queue.
  ensure_notification_workers();
  for (auto& recipient : *recipients) {
    // Each recipient gets a separate message. One that is refused is dropped alone, and the rest
    // are still tried.
    const auto pushed = s.mail_queue.push(detail::MailItem{recipient, mail.subject, mail.body});
    if (pushed == detail::BoundedQueue<detail::MailItem>::Push::Queued) continue;
    const auto dropped = ++s.dropped_mails;
    NLOG_ERROR(kNotifyLogTarget, "email notify: mail queue full, message to {} dropped ({} dropped in total)",
               recipient, dropped);
  }
}

// Sends one message at a time. The slot is recorded before the send, so a failed send also uses up
// a place in the minute.
asio::awaitable<void> SecurityLog::run_mail_worker() {
  auto self = shared_from_this();
  auto& s = *state_;
  while (auto mail = co_await s.mail_queue.pop()) {
    // Over the cap the mail waits in its queue; the clock is re-read at least every second.
    while (auto next = take_mail_slot(s.mail_sent, s.options.mails_per_minute, s.now())) {
      // The cap runs on the system clock, which can be adjusted, so 45 s left means sleeping 1 s
      // and asking again. The lower bound of 10 ms keeps a moment already past from becoming a
      // busy loop.
      auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next - s.now());
      co_await sleep_for(std::clamp(wait, std::chrono::steady_clock::duration(std::chrono::milliseconds(10)),
                                    std::chrono::steady_clock::duration(std::chrono::seconds(1))));
    }
    auto sent = co_await services::send_mail(s.deps.mailer, *s.deps.mail_pool, std::nullopt, {mail->recipient},
                                             mail->subject, mail->body);
    if (sent) NLOG_INFO(kNotifyLogTarget, "email notify: sent to {}", mail->recipient);
    else NLOG_ERROR(kNotifyLogTarget, "email notify: failed to send to {}: {}", mail->recipient, sent.error().message);
  }
}

}  // namespace ndd::security_log

namespace ndd::security_log {

// Exact comparison: "Alert" is not a code.
bool is_severity_code(std::string_view code) noexcept {
  for (auto c : kSeverityCodes)
    if (c == code) return true;
  return false;
}

namespace {

// isalnum depends on the locale and may accept bytes above 127; the bound keeps the user part to
// ASCII.
bool user_char(unsigned char c) {
  if (std::isalnum(c) != 0 && c < 0x80) return true;
  return std::string_view(".!#$%&'*+/=?^_`{|}~-").find(static_cast<char>(c)) != std::string_view::npos;
}

// Bytes from 0x80 up pass undecoded, so a UTF-8 name is accepted and label lengths count bytes.
bool host_label_char(unsigned char c) { return c >= 0x80 || (std::isalnum(c) != 0) || c == '-'; }

// Checks the labels between the dots. "a.b" passes, "a..b" and "a.b." fail on an empty label, and
// a name without a dot is accepted.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  std::size_t pos = 0;
  for (;;) {
    const auto dot = host.find('.', pos);
    const auto label = host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!host_label_char(c)) return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot this equals the size, which substr still allows; the label is then
    // empty and refused.
    pos = dot + 1;
  }
}

// Once the tag is recognised, only the IPv6 parser decides. Other spellings of the tag go to the
// last line with the tag still attached.
bool valid_literal(std::string_view inner) {
  if (core::parse_ipv4_address(inner)) return true;
  if (inner.size() > 5 && (inner.starts_with("IPv6:") || inner.starts_with("ipv6:")))
    return core::parse_ipv6_address(inner.substr(5)).has_value();
  return core::parse_ipv6_address(inner).has_value();
}

}  // namespace

// The split is at the last "@", and user_char refuses that sign, so "a@b@c" fails on its user part
// "a@b".
bool is_valid_email(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  const auto user = address.substr(0, at);
  const auto domain = address.substr(at + 1);
  std::size_t user_chars = 0;
  for (unsigned char c : user) {
    if (!user_char(c)) return false;
    ++user_chars;
  }
  if (user_chars == 0 || user_chars > 64) return false;
  if (domain.empty() || domain.size() > 255) return false;
  // "[]" is too short for a literal and goes on to valid_host, which refuses the brackets.
  if (domain.front() == '[' && domain.back() == ']' && domain.size() > 2)
    return valid_literal(domain.substr(1, domain.size() - 2));
  return valid_host(domain);
}

}  // namespace ndd::security_log
