/*
 * Records security events as rows of a hash chain in PostgreSQL, where each row's hash covers the
 * hash before it. emit_security_event queues an event for a single writer coroutine that retries
 * with growing pauses, while write_security_event_durably awaits the append itself and hands a
 * failure to its caller. Both end in append_security_event, which classifies the event, extends
 * the chain under a database lock and then starts the notification. The sender, the channel and
 * the drop counter live in the shared State. Until start has installed the sender, emitted events
 * are counted as dropped; shutdown removes it again so that the writer can finish.
 */
#include "security_log/security_log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include "core/json_kind.hpp"
#include "security_log/security_log_state.hpp"
#include "db/entities/security/settings.hpp"
#include "error/dispatcher_error.hpp"
#include "nivaro_observability/asio_span.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"
#include "core/integer.hpp"
#include "core/ip_address.hpp"

namespace ndd::security_log {

namespace asio = boost::asio;
namespace ent = db::entities::security;
using detail::StepError;
using error::SecurityIntentError;

namespace {

// Held until the transaction commits or rolls back, when PostgreSQL releases it by itself. It
// makes appenders take turns across all connections, the archive's included if it takes the same
// key; without it two of them could read the same head hash and fork the chain.
constexpr std::string_view kChainLock = "SELECT pg_advisory_xact_lock(hashtext('security_event_chain'))";
constexpr std::string_view kNoPool = "Security PostgreSQL pool not initialized";
// How the writer ended is a step of the dispatcher's stop and is reported under its target.
constexpr std::string_view kShutdownLogTarget = "nivaro_dedezu_dispatcher::dispatcher";

// Rethrows the stored exception to get at its message, so the pointer must not be null. A thrown
// object that is not a std::exception gets a fixed text.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Two digits per byte, high half first: 0xA7 gives 10 and 7, so "a7". The output is sized up
// front, which is why positions are written instead of appended.
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// A SHA-256 digest has 32 bytes, so the text has 64 digits. The buffer has the size of the largest
// digest OpenSSL knows, and only the first len bytes are converted.
std::string sha256_hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}


// The unnamed pointer only selects the overload by its type and is never read, so OneOrMany can
// pass a null T* and reach the right code table.
std::optional<EventCategory> from_code(std::string_view code, EventCategory*) { return event_category_from_code(code); }
std::optional<EventSeverity> from_code(std::string_view code, EventSeverity*) { return event_severity_from_code(code); }

// One wording for a missing pool, shared by the classification and the append.
std::string db_unavailable_text() {
  return error::DispatcherError::DatabaseError(std::string(kNoPool)).to_string();
}

// Waits on a timer of the coroutine's own executor, so no thread is blocked during a retry pause.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// --- The event record --------------------------------------------------------------------------

Result<SecurityEventType, std::string> parse_security_event_type(const nlohmann::json& value) {
  // A wrong JSON kind and an unknown code get different messages, so a caller can tell a malformed
  // request from a misspelt type.
  if (!value.is_string()) return unexpected(fmt::format("invalid type: {}, expected a string", core::json_value_kind(value)));
  const auto& text = value.get_ref<const std::string&>();
  if (auto t = security_event_type_from_code(text)) return *t;
  return unexpected(fmt::format("unknown security event type: {}", text));
}

template <class T>
Result<std::optional<std::vector<T>>, std::string> OneOrMany<T>::deserialize(const nlohmann::json* value) {
  // Every refused shape gets this one message, whether the JSON kind is wrong or a code is
  // unknown.
  constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum OneOrMany";
  // An absent value and a JSON null both give an empty optional. That differs from an empty array,
  // which gives an optional holding an empty vector.
  if (value == nullptr || value->is_null()) return std::optional<std::vector<T>>();
  if (value->is_string()) {
    if (auto one = from_code(value->get_ref<const std::string&>(), static_cast<T*>(nullptr)))
      return std::optional<std::vector<T>>(std::vector<T>{*one});
    return unexpected(std::string(kNoVariant));
  }
  if (value->is_array()) {
    std::vector<T> out;
    // All or nothing: one element that is not a string or not a known code refuses the whole list.
    // Order and duplicates are kept as sent.
    for (const auto& element : *value) {
      if (!element.is_string()) return unexpected(std::string(kNoVariant));
      auto one = from_code(element.get_ref<const std::string&>(), static_cast<T*>(nullptr));
      if (!one) return unexpected(std::string(kNoVariant));
      out.push_back(*one);
    }
    return std::optional<std::vector<T>>(std::move(out));
  }
  return unexpected(std::string(kNoVariant));
}

// The member template is defined in this source file, so other translation units can link only the
// types instantiated here. A further type needs its own from_code overload as well as a line here.
template struct OneOrMany<EventCategory>;
template struct OneOrMany<EventSeverity>;

nlohmann::json security_event_fields_json(const ent::SecuritySecurityEventLogRow& e) {
  // An absent column becomes an explicit null, so the reply has the same keys for every row.
  auto opt = [](const auto& v) -> nlohmann::json { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  // nlohmann::json keeps object members in ascending key order, as the reply requires.
  nlohmann::json j = nlohmann::json::object();
  j["id"] = e.id;
  j["event_uuid"] = e.event_uuid.to_string();
  // Whole seconds, rounded down: 10.9 s gives 10. The hash was computed over microseconds, so it
  // cannot be recomputed from this reply's time.
  j["ts"] = std::chrono::floor<std::chrono::seconds>(e.ts).time_since_epoch().count();
  j["event_type"] = e.event_type;
  j["user_id"] = opt(e.user_id);
  j["username"] = opt(e.username);
  j["object_type"] = opt(e.object_type);
  j["object_id"] = opt(e.object_id);
  j["object_name"] = opt(e.object_name);
  j["result"] = e.result;
  j["details"] = e.details ? *e.details : nlohmann::json(nullptr);
  j["remote_ip"] = e.remote_ip ? nlohmann::json(e.remote_ip->to_string()) : nlohmann::json(nullptr);
  j["request_id"] = e.request_id ? nlohmann::json(e.request_id->to_string()) : nlohmann::json(nullptr);
  j["record_hash"] = opt(e.record_hash);
  return j;
}

nlohmann::json security_event_to_json(const ent::SecurityEventListRow& row) {
  nlohmann::json j = security_event_fields_json(row.event);
  j["acknowledged"] = row.acknowledged;
  return j;
}

// --- The hash chain ----------------------------------------------------------------------------

std::string compute_record_hash(std::string_view prev_hash, std::int64_t id, std::string_view ts,
                                std::string_view event_type, std::string_view category_code,
                                std::string_view severity_code, std::string_view user_id, std::string_view result,
                                std::string_view details) {
  // The nine values are joined with "|", and an empty one keeps its place: without a user, the
  // severity code is followed by "||" and then the result. Order, separator and number format are
  // part of the stored chain; changing one would make the hashes of existing rows impossible to
  // recompute.
  return sha256_hex(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", prev_hash, id, ts, event_type, category_code,
                                severity_code, user_id, result, details));
}

// The first 12 hex digits stand for 48 bits of the digest, enough to tell texts apart in practice
// without showing the text itself.
std::string token_fingerprint(std::string_view text) { return sha256_hex(text).substr(0, 12); }

db::entities::Timestamp truncate_to_micros(std::chrono::system_clock::time_point t) {
  // PostgreSQL timestamps hold microseconds. Cutting the time before it is hashed makes the hashed
  // text equal to the one formatted from the stored value; 1.2345678 s becomes 1.234567 s.
  return std::chrono::floor<std::chrono::microseconds>(t);
}

namespace {

// Date, time of day and the fraction with the fewest of 0, 3, 6 or 9 digits that show it.
template <class Duration>
std::string rfc3339(std::chrono::sys_time<Duration> t) {
  const auto ns = std::chrono::floor<std::chrono::nanoseconds>(t);
  // Rounding down to the day, not towards zero, keeps the time of day from being negative for
  // times before 1970.
  const auto day = std::chrono::floor<std::chrono::days>(ns);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss tod(ns - day);
  const auto sub = tod.subseconds().count();
  std::string fraction;
  // The shortest group that loses nothing is used: 250000000 ns gives ".250", 250001000 ns gives
  // ".250001", 5 ns gives ".000000005" and a whole second gives no fraction. The hash depends on
  // this text, so the choice of digits must stay stable.
  if (sub != 0) {
    if (sub % 1000000 == 0) fraction = fmt::format(".{:03}", sub / 1000000);
    else if (sub % 1000 == 0) fraction = fmt::format(".{:06}", sub / 1000);
    else fraction = fmt::format(".{:09}", sub);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), fraction);
}

}  // namespace

std::string format_rfc3339_utc(db::entities::Timestamp ts) { return rfc3339(ts); }
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) { return rfc3339(t); }

std::string details_hash_text(const std::optional<nlohmann::json>& details) {
  // Absent details hash as the empty text, while details that are a JSON null hash as "null".
  if (!details) return {};
  try {
    // The compact form with members in key order, so two equal objects give the same text whatever
    // order their keys were added in.
    return details->dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON.
    return {};
  }
}

std::optional<ent::Inet> parse_remote_ip(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The address is stored in the parser's own spelling with a full-length prefix, 32 for IPv4 and
  // 128 for IPv6, which marks a single host.
  if (const auto address = core::parse_ip_address(*text))
    return ent::Inet{address->to_string(), static_cast<std::uint8_t>(address->is_v4() ? 32 : 128)};
  // A bad address costs the event only this column; the event itself is still recorded.
  NLOG_WARN(kLogTarget, "Invalid remote_ip '{}': {}", *text, "invalid IP address syntax");
  return std::nullopt;
}

// --- Construction and the services context ------------------------------------------------------

SecurityLogDeps security_log_deps(const services::Services& s) {
  SecurityLogDeps d;
  d.executor = s.tasks->executor();
  d.pool = s.security_postgres;
  d.mailer = s.mailer;
  d.mail_pool = s.blocking.mail;
  d.file_pool = s.blocking.files;
  d.intent_write_timeout_secs = s.config.security_intent_write_timeout_secs;
  // Looks for the export directory that ends in "/security-archive". Trailing slashes are removed
  // first and exactly one is put back, so "/x/security-archive//" becomes "/x/security-archive/".
  // With several matches the last one wins, and with none the default of SecurityLogDeps stays.
  for (const auto& dir : s.export_area.dirs()) {
    std::string_view path = dir.path;
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (path.ends_with("/security-archive")) d.default_archive_dir = std::string(path) + "/";
  }
  return d;
}

SecurityLog::SecurityLog(std::shared_ptr<State> state) : state_(std::move(state)) {}

SecurityLog::~SecurityLog() = default;

std::shared_ptr<SecurityLog> SecurityLog::create(SecurityLogDeps deps, SecurityLogOptions options) {
  // Fills in what the caller left unset, so later code can call the clock and the disk probe and
  // use both blocking pools without testing them. The database pool is not filled in; its users
  // test it and return an error.
  if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
  if (!options.disk_space) options.disk_space = check_disk_space;
  // Zero attempts would make no sense to the writer, which always tries once before it compares
  // the count.
  if (options.append_attempts == 0) options.append_attempts = 1;
  if (!deps.mail_pool) deps.mail_pool = core::runtime::make_blocking_pool(1);
  if (!deps.file_pool) deps.file_pool = core::runtime::make_blocking_pool(1);
  return std::shared_ptr<SecurityLog>(new SecurityLog(std::make_shared<State>(std::move(deps), std::move(options))));
}

asio::awaitable<void> SecurityLog::start() {
  // A second call gets an empty sender and skips the installation. The writer and its sender come
  // before the archive task and the recovery, so events emitted by later steps find a queue.
  if (auto sender = spawn_security_event_writer()) {
    if (auto set = set_security_event_sender(std::move(sender)); !set) NLOG_ERROR(kLogTarget, "{}", set.error());
  }
  spawn_security_archive_task();
  set_verification_shutdown_token(CancellationToken());
  co_await recover_stale_verifications();
}

asio::awaitable<void> SecurityLog::shutdown() {
  // The order matters: the background work that uses the log stops first, then the writer drains
  // its queue. The notification and mail queues close after that, because each event the writer
  // still stores starts a notification.
  co_await stop_verification_task();
  co_await state_->archive_tasks.shutdown(std::chrono::seconds(10));
  co_await flush_writer();
  // Mails still waiting are not waited for.
  state_->notify_queue.close();
  state_->mail_queue.close();
  co_await state_->notify_tasks.shutdown(std::chrono::seconds(2));
}

// --- The writer --------------------------------------------------------------------------------

SecurityEventSender SecurityLog::spawn_security_event_writer() {
  auto& s = *state_;
  std::shared_ptr<detail::EventChannel> channel;
  {
    std::lock_guard lock(s.sender_mu);
    // One object has one writer in its lifetime. The flag is set under the lock, so of two
    // concurrent calls one gets an empty sender.
    if (s.writer_spawned) return {};
    s.writer_spawned = true;
    channel = std::make_shared<detail::EventChannel>(s.options.queue_capacity);
    // The state keeps the channel too, so the queue can still be counted after the sender is gone.
    s.channel = channel;
  }
  // The token stands for the sending end. The channel pointer kept in the state does not count as
  // one, so it does not hold the queue open.
  auto token = std::make_shared<SecurityEventSender::Token>(channel);
  if (!s.writer_tasks.spawn("security event writer", run_writer_task(channel))) return {};
  return SecurityEventSender(std::move(token));
}

Result<void, std::string> SecurityLog::set_security_event_sender(SecurityEventSender sender) {
  std::lock_guard lock(state_->sender_mu);
  // The first sender stays in place; replacing it would drop its token and close the queue under
  // the running writer.
  if (state_->sender) return unexpected(std::string("Security event sender already set"));
  state_->sender = std::move(sender);
  return {};
}

void SecurityLog::close_security_event_sender() {
  // Swapping leaves the slot empty, so later emits are counted as dropped and a second call finds
  // nothing to close.
  std::optional<SecurityEventSender> taken;
  {
    std::lock_guard lock(state_->sender_mu);
    taken.swap(state_->sender);
  }
  // Dropped outside the lock: the last sending end closes the queue.
}

void SecurityLog::emit_security_event(SecurityEvent event) {
  auto& s = *state_;
  // Copied now because the event is moved into the queue below and the log lines still need its
  // type.
  const auto type = event.event_type;
  bool have_sender = false;
  auto pushed = detail::BoundedQueue<SecurityEvent>::Push::Closed;
  {
    // The push happens under the lock, so close_security_event_sender cannot take the sender away
    // between the test and the push.
    std::lock_guard lock(s.sender_mu);
    if (s.sender && s.sender->token_) {
      have_sender = true;
      pushed = s.sender->token_->channel->queue.push(std::move(event));
    }
  }
  if (have_sender && pushed == detail::BoundedQueue<SecurityEvent>::Push::Queued) return;
  // Each event that was not queued is counted once, whatever the reason. A full queue logs the
  // type and the total in its own line and returns; the other two reasons share the line at the
  // end.
  const auto dropped = ++s.dropped_events;
  if (!have_sender) {
    NLOG_ERROR(kLogTarget, "Security event sender not initialized or already closed");
  } else if (pushed == detail::BoundedQueue<SecurityEvent>::Push::Closed) {
    NLOG_ERROR(kLogTarget, "Failed to send security event to writer: {}", "sending on a closed channel");
  } else {
    NLOG_ERROR(kLogTarget, "Security event queue full ({} events waiting), event {} dropped ({} dropped in total)",
               s.options.queue_capacity, as_str(type), dropped);
    return;
  }
  NLOG_ERROR(kLogTarget, "Security event {} dropped ({} dropped in total)", as_str(type), dropped);
}

std::uint64_t SecurityLog::dropped_events() const noexcept { return state_->dropped_events.load(); }

std::size_t SecurityLog::queued_events() const {
  // Reads the channel rather than the sender, so the number stays right while flush_writer waits
  // with the sender already closed.
  std::lock_guard lock(state_->sender_mu);
  return state_->channel ? state_->channel->queue.size() : 0;
}

// Handles one event at a time, so rows follow the queue's order and an event that keeps failing
// holds up those behind it until it is stored or given up. The loop ends when pop yields nothing,
// which is the regular way to stop.
asio::awaitable<void> SecurityLog::run_security_event_writer(std::shared_ptr<detail::EventChannel> channel) {
  auto self = shared_from_this();
  auto& s = *state_;
  NLOG_INFO(kLogTarget, "Security event writer task started");
  while (auto event = co_await channel->queue.pop()) {
    // Tells flush_writer that one more event is in hand besides those queued. The guard clears the
    // flag on each way out of the iteration, an exception or co_return included.
    s.writing.store(true);
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(false); }
    } done{s.writing};
    const auto type = event->event_type;
    nivaro_observability::Span span(
        "security_event_write",
        {{"rpc_id", event->request_id ? event->request_id->to_string() : std::string()},
         {"event_type", std::string(as_str(type))}});
    auto backoff = std::chrono::duration_cast<std::chrono::steady_clock::duration>(s.options.retry_backoff);
    // Each attempt passes a copy of the event, so a retry starts from the full data. A retry is a
    // new append with a new id and time, since both are taken inside its transaction.
    for (unsigned attempt = 1;; ++attempt) {
      // Every step of the append, and what it logs, runs inside the write's span.
      auto written = co_await asio::co_spawn(
          nivaro_observability::with_span(co_await asio::this_coro::executor, span),
          append_security_event(*event), asio::use_awaitable);
      if (written) break;
      // Cancelled by a shutdown that stopped waiting: the flush has counted what is left.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      // The count includes the first try. With 4 attempts and a backoff of 100 ms the pauses are
      // 100, 200 and 400 ms, and after the fourth failure the event is counted as dropped and the
      // next one is taken.
      if (attempt >= s.options.append_attempts) {
        const auto dropped = ++s.dropped_events;
        NLOG_ERROR_IN(span, kLogTarget, "Failed to write security event: {}", written.error().message());
        NLOG_ERROR_IN(span, kLogTarget, "Security event {} dropped after {} attempts ({} dropped in total)",
                      as_str(type), attempt, dropped);
        break;
      }
      NLOG_WARN_IN(span, kLogTarget, "Security event write attempt {} of {} failed: {}; retrying in {} ms", attempt,
                   s.options.append_attempts, written.error().message(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count());
      co_await sleep_for(backoff);
      backoff *= 2;
    }
  }
  NLOG_INFO(kLogTarget, "Security event writer task finished (channel closed)");
}

asio::awaitable<void> SecurityLog::run_writer_task(std::shared_ptr<detail::EventChannel> channel) {
  // Keeps the object alive until the task has ended, including the handler that stores the failure
  // text.
  auto self = shared_from_this();
  try {
    co_await run_security_event_writer(std::move(channel));
  } catch (...) {
    // Kept for the shutdown's report; the group logs the failure as it happens.
    auto text = failure_text(std::current_exception());
    {
      std::lock_guard lock(state_->sender_mu);
      state_->writer_failure = std::move(text);
    }
    // Thrown on so that the task group also sees the failure.
    throw;
  }
}

asio::awaitable<bool> SecurityLog::wait_for_writer(std::chrono::steady_clock::duration bound) {
  co_return co_await state_->writer_tasks.join(bound);
}

asio::awaitable<bool> SecurityLog::flush_writer(std::chrono::seconds bound) {
  auto& s = *state_;
  // Must come before the join: while a sender exists the queue stays open, the writer waits for
  // more events and the join would run to its bound.
  close_security_event_sender();
  s.writer_tasks.close();
  // True means the writer ended by itself without a failure, or was never spawned. A failure and a
  // timeout both give false.
  if (co_await s.writer_tasks.join(bound)) {
    std::optional<std::string> failure;
    {
      std::lock_guard lock(s.sender_mu);
      // No writer ever ran: nothing to report.
      if (!s.writer_spawned) co_return true;
      failure = s.writer_failure;
    }
    if (failure) {
      NLOG_ERROR(kShutdownLogTarget, "Security event writer task panicked: {}", *failure);
      co_return false;
    }
    NLOG_INFO(kShutdownLogTarget, "Security event writer flushed and stopped");
    co_return true;
  }
  NLOG_WARN(kShutdownLogTarget, "Security event writer flush timed out after {}s", bound.count());
  // What is still queued, and the event being written, are not written any more.
  const auto left = queued_events() + (state_->writing.load() ? 1 : 0);
  // The remaining events are counted before this, because the cancelled writer clears its flag as
  // it unwinds. With 3 queued and 1 being written, 4 are added to the total.
  state_->writer_tasks.cancel();
  if (left > 0) {
    const auto dropped = state_->dropped_events += left;
    NLOG_ERROR(kLogTarget, "{} security events were not written before shutdown ({} dropped in total)", left, dropped);
  }
  // A second, short wait that lets the cancelled writer unwind before the caller goes on; its
  // outcome does not change the result.
  co_await state_->writer_tasks.join(std::chrono::seconds(5));
  co_return false;
}

asio::awaitable<Result<EventClassification, db::DbError>> SecurityLog::resolve_event_classification(
    SecurityEventType type, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto& s = *state_;
  if (!s.deps.pool) co_return unexpected(db::DbError::other(db_unavailable_text()));
  const auto code = as_str(type);
  db::TxOptions options;
  options.deadline = deadline;
  EventClassification cls;
  // Used when the type is unknown or its lookup fails, so an event is still recorded instead of
  // being lost for want of a classification.
  cls.category_id = kFallbackCategoryId;
  cls.severity_id = kFallbackSeverityId;
  // The first lookup may fail without harm, but the second may not: its codes go into the hash,
  // and a guess there would give a hash that a verifier cannot reproduce.
  auto row = co_await s.deps.pool->tx([&](db::Tx& tx) { return ent::find_security_event_type(tx, code); }, options);
  if (!row) {
    NLOG_WARN(kLogTarget, "Failed to resolve event type '{}': {}, using defaults", code, row.error().text());
  } else if (!*row) {
    NLOG_WARN(kLogTarget, "Unknown security event type '{}', using defaults", code);
  } else {
    cls.category_id = (*row)->category_id;
    cls.severity_id = (*row)->severity_id;
  }
  // The codes the hash carries are those of the stored ids, as a verifier reads them back.
  auto codes = co_await s.deps.pool->tx(
      [&](db::Tx& tx) -> Result<std::pair<std::string, std::string>, db::DbError> {
        auto category = ent::find_event_category_by_id(tx, cls.category_id);
        if (!category) return unexpected(category.error());
        auto severity = ent::find_event_severity_by_id(tx, cls.severity_id);
        if (!severity) return unexpected(severity.error());
        // An id without a row gives an empty code and no error.
        return std::pair{*category ? (*category)->code : std::string(), *severity ? (*severity)->code : std::string()};
      },
      options);
  if (!codes) co_return unexpected(codes.error());
  cls.category_code = std::move(codes->first);
  cls.severity_code = std::move(codes->second);
  co_return cls;
}

asio::awaitable<Result<std::int64_t, SecurityIntentError>> SecurityLog::append_security_event(
    SecurityEvent event, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto self = shared_from_this();
  auto& s = *state_;
  if (!s.deps.pool) co_return unexpected(SecurityIntentError::DbError(db_unavailable_text()));
  // Resolved in transactions of its own, before the chain lock, so that other appenders do not
  // wait for these lookups.
  auto cls = co_await resolve_event_classification(event.event_type, deadline);
  if (!cls) co_return unexpected(SecurityIntentError::DbError(fmt::format("resolve classification: {}", cls.error().text())));

  // Everything that does not depend on the chain is prepared before the lock is taken.
  const auto code = std::string(as_str(event.event_type));
  const auto remote_ip = parse_remote_ip(event.remote_ip);
  // An event without a user hashes as the empty text, not as 0.
  const auto user_text = event.user_id ? std::to_string(*event.user_id) : std::string();
  const auto details_text = details_hash_text(event.details);
  // Details that cannot be written as JSON are hashed as the empty text and so stored as NULL,
  // which a verifier hashes the same way.
  const std::optional<nlohmann::json> stored_details = details_text.empty() ? std::nullopt : event.details;

  db::TxOptions options;
  options.deadline = deadline;
  // Tells a failure to begin from a failure to commit: an error raised by the pool itself before
  // the body has finished is reported as "begin", one after it as "commit".
  bool body_done = false;
  auto stored = co_await s.deps.pool->tx(
      [&](db::Tx& tx) -> Result<ent::SecuritySecurityEventLogRow, StepError> {
        // Comes first in the transaction. The head read next is only the newest one as long as no
        // other appender can insert before this one commits.
        if (auto lock = tx.exec(kChainLock); !lock) return unexpected(StepError::at("advisory xact lock", lock.error()));
        auto head = ent::fetch_chain_head_hash(tx);
        if (!head) return unexpected(StepError::at("read prev_hash", head.error()));
        // Three cases: a newest row with a hash continues from it, a newest row without one
        // restarts from kGenesis, and an empty table uses the anchor or, when that is missing or
        // empty, kGenesis.
        std::string prev(kGenesis);
        if (*head) {
          if (**head) prev = ***head;
        } else {
          // An empty log continues from the newest row the archive removed.
          auto anchor = ent::fetch_archive_setting(tx, kChainAnchorHashKey);
          if (!anchor) return unexpected(StepError::at("read prev_hash", anchor.error()));
          if (*anchor && !(*anchor)->empty()) prev = **anchor;
        }
        // Taken under the lock, so ids rise in chain order. A sequence does not roll back, so a
        // failed attempt may leave a gap in the ids; the chain links hashes and does not need
        // consecutive numbers.
        auto id = ent::next_security_event_id(tx);
        if (!id) return unexpected(StepError::at("nextval", id.error()));
        if (!*id) return unexpected(StepError::plain("nextval returned no rows"));
        ent::SecuritySecurityEventLogRow row;
        row.id = **id;
        row.ts = truncate_to_micros(s.now());
        row.event_uuid = core::Uuid::random_v4();
        row.event_type = code;
        row.category_id = cls->category_id;
        row.severity_id = cls->severity_id;
        row.user_id = event.user_id;
        row.username = event.username;
        row.object_type = event.object_type;
        row.object_id = event.object_id;
        row.object_name = event.object_name;
        row.result = event.result;
        row.details = stored_details;
        row.remote_ip = remote_ip;
        row.request_id = event.request_id;
        // Uses the same values that are stored in the row: the cut timestamp, the codes of the
        // stored ids and the text of the stored details. A column that changes on one side only
        // would break the verification of this row.
        row.record_hash = compute_record_hash(prev, row.id, format_rfc3339_utc(row.ts), code, cls->category_code,
                                              cls->severity_code, user_text, event.result, details_text);
        auto inserted = ent::insert_security_event(tx, row);
        if (!inserted) return unexpected(StepError::at("insert", inserted.error()));
        body_done = true;
        return std::move(*inserted);
      },
      options);
  if (!stored) {
    auto& e = stored.error();
    const auto text = e.from_pool ? fmt::format("{}: {}", body_done ? "commit" : "begin", e.text) : e.text;
    co_return unexpected(SecurityIntentError::DbError(text));
  }
  NLOG_INFO(kLogTarget, "security event recorded: id={}", stored->id);
  // Only reached after the commit, so a notification never announces an event that was rolled
  // back.
  start_notification(code, event, cls->severity_id);
  co_return stored->id;
}

asio::awaitable<Result<void, SecurityIntentError>> SecurityLog::write_security_event_durably(SecurityEvent event) {
  auto self = shared_from_this();
  // Goes straight to the append, past the queue and its retries, so the caller learns whether the
  // row exists before it carries on.
  const std::uint64_t secs = state_->deps.intent_write_timeout_secs;
  const auto now = std::chrono::steady_clock::now();
  // The seconds left before the steady clock's largest value. Adding more than that to now would
  // overflow.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
  // A bound too large to add to the clock applies no time-out.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Compared as unsigned numbers, so the cast to signed happens only for a value known to fit.
  // Zero gives a deadline of now, not an absent one.
  if (secs < static_cast<std::uint64_t>(room.count())) deadline = now + std::chrono::seconds(static_cast<std::int64_t>(secs));
  auto written = co_await append_security_event(std::move(event), deadline);
  if (written) co_return Result<void, SecurityIntentError>{};
  // Any failure noticed once the deadline has passed is reported as a timeout, whatever its own
  // text; an earlier one keeps its message.
  if (deadline && std::chrono::steady_clock::now() >= *deadline)
    co_return unexpected(SecurityIntentError::IntentUnavailable(fmt::format("durable write timed out after {}s", secs)));
  co_return unexpected(SecurityIntentError::IntentUnavailable(written.error().message()));
}

// --- Audit detail enrichment -------------------------------------------------------------------

namespace {

// The left join keeps the row when the node has no version entry, so the host name is still found
// and kernvers is NULL.
constexpr std::string_view kVmHypervisor =
    "SELECT n.hostname, bv.kernvers\n"
    "           FROM vm.machine m\n"
    "           JOIN storage.pool p ON m.pool = p.guid\n"
    "           JOIN node.node n ON p.current_node = n.id\n"
    "           LEFT JOIN node.base_version bv ON bv.node_id = n.id\n"
    "           WHERE m.id = $1";

// DISTINCT because several datasets of one vdc can lie in the same pool.
constexpr std::string_view kTenantPools =
    "SELECT DISTINCT p.name\n"
    "           FROM storage.pool p\n"
    "           JOIN storage.dataset d ON d.pool = p.guid\n"
    "           WHERE d.vdc = $1";

// A node's own pools: the ones it currently hosts.
constexpr std::string_view kNodePools = "SELECT DISTINCT p.name FROM storage.pool p WHERE p.current_node = $1";

// A JSON integer that is a 32-bit signed value; anything else, a larger integer included, is not
// an identifier (never cut to 32 bits).
std::optional<std::int32_t> usable_id(const nlohmann::json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  // A number such as 4294967297 gives none instead of 1, so it cannot point at another object's
  // row.
  return core::json_integer<std::int32_t>(*it);
}

// The event's details as an object to add keys to; none when they are another JSON value.
nlohmann::json* details_object(SecurityEvent& event) {
  // Creates the object when the event has no details, so callers ask for it only once they have
  // something to add. Details that are a JSON null, an array or a plain value are left as they
  // are.
  if (!event.details) event.details = nlohmann::json::object();
  return event.details->is_object() ? &*event.details : nullptr;
}

}  // namespace

asio::awaitable<void> enrich_audit_details(db::PgPool main_pool, std::string_view method, const nlohmann::json& params,
                                           SecurityEvent& event) {
  // Picks the lookup from the method's prefix; a method without a listed prefix leaves the event
  // alone. The method, params and event must outlive the awaits, as they are not owned here.
  enum class Branch { Vm, Tenant, Node };
  std::optional<Branch> branch;
  if (method.starts_with("vm")) branch = Branch::Vm;
  else if (method.starts_with("node-")) branch = Branch::Node;
  else if (method.starts_with("vdc") || method.starts_with("net") || method.starts_with("edge") ||
           method.starts_with("cluster-"))
    branch = Branch::Tenant;
  if (!branch) co_return;

  const char* first = *branch == Branch::Vm ? "vm_id" : *branch == Branch::Node ? "node_id" : "vdc_id";
  auto id = usable_id(params, first);
  // The specific key wins: for a vm method, vm_id 5 and id 9 give 5. The plain id is tried when
  // the first key is missing or is not a 32-bit integer.
  if (!id) id = usable_id(params, "id");
  if (!id) co_return;

  if (*branch == Branch::Vm) {
    auto row = co_await main_pool.with_connection(
        [&](db::Tx& tx) -> Result<std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>,
                                  db::DbError> {
          auto rows = tx.query(kVmHypervisor, *id);
          if (!rows) return unexpected(rows.error());
          auto r = rows->first();
          if (!r) return std::nullopt;
          try {
            return std::pair{r->get<std::optional<std::string>>("hostname"),
                             r->get<std::optional<std::string>>("kernvers")};
          } catch (const db::DecodeError& e) {
            return unexpected(e.error());
          }
        });
    // A failed query and an unknown id are treated alike: the event stays without the extra
    // details and nothing is reported to the caller.
    if (!row || !*row) co_return;
    const auto& [hostname, kernvers] = **row;
    if (!hostname && !kernvers) co_return;
    auto* details = details_object(event);
    if (!details) co_return;
    // Each key is written only when its value is known, and replaces one of the same name already
    // in the details.
    if (hostname) (*details)["hypervisor_address"] = *hostname;
    if (kernvers) (*details)["hypervisor_version"] = *kernvers;
    co_return;
  }

  const auto sql = *branch == Branch::Node ? kNodePools : kTenantPools;
  auto names = co_await main_pool.with_connection([&](db::Tx& tx) -> Result<std::vector<std::string>, db::DbError> {
    auto rows = tx.query(sql, *id);
    if (!rows) return unexpected(rows.error());
    std::vector<std::string> out;
    // Rows with a NULL name are skipped, so the joined text has no empty entries.
    for (const auto& r : *rows)
      if (auto name = r.raw("name")) out.emplace_back(*name);
    return out;
  });
  // Tested before the details are touched, so an event without details does not gain an empty
  // object. Two pools "a" and "b" are written as "a, b".
  if (!names || names->empty()) co_return;
  if (auto* details = details_object(event)) (*details)["storage_location"] = fmt::format("{}", fmt::join(*names, ", "));
}

}  // namespace ndd::security_log
