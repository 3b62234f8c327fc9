/*
 * Applies one event of the NDMP agent to the database. The entry point drops messages of another
 * broker user, parses the body, picks out method and params, obtains the pool and then branches on
 * the method. Restore events go to one shared update in a transaction, while the two snapshot
 * events have handlers that first extract VM id, snapshot name and guid and give up with a log
 * line if one is unusable. Database errors are logged where they occur and do not reach the
 * caller.
 */
#include "callbacks/ndmp/area.hpp"

#include <charconv>
#include <chrono>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "amqp/message_context.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/vm/completion.hpp"
#include "db/entities/vm/snapshot.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::ndmp {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::ndmp";
using error::DispatcherError;
using nlohmann::json;
namespace vmdb = db::entities::vm;

// Points into params, so the result must not outlive it. find() on a value that is no object gives
// end(), which makes the fields of such params count as missing.
const std::string* text_member(const json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The VM a dataset "zNN/.vm_V4/<nine digits>" belongs to; the line naming the failed step logged.
std::optional<std::int32_t> vm_of_dataset(const json& params, std::string_view event) {
  // Compiled once and reused. The whole dataset name must match: "z01/.vm_V4/000000123" gives 123,
  // while "z01/.vm_V4/000000123/x" gives nothing.
  static const re2::RE2 kDataset(R"(z\d{2}/\.vm_V4/(\d{9}))");
  const std::string* dataset = text_member(params, "dataset");
  if (dataset == nullptr) {
    NLOG_ERROR(kLogTarget, "NDMP {}: missing dataset", event);
    return std::nullopt;
  }
  std::string digits;
  if (!re2::RE2::FullMatch(*dataset, kDataset, &digits)) {
    NLOG_ERROR(kLogTarget, "Can't find VM id inside {}() payload", event);
    return std::nullopt;
  }
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    NLOG_ERROR(kLogTarget, "NDMP {}: can't parse vm_id from dataset", event);
    return std::nullopt;
  }
  // Nine digits are at most 999999999, so the narrowing to 32 bits loses nothing.
  return static_cast<std::int32_t>(id);
}

// parse_decimal() serves only as a check and its number is dropped; the guid goes on as the text
// received.
std::optional<std::string> snapshot_guid(const json& params) {
  const std::string* guid = text_member(params, "snapshot_guid");
  if (guid == nullptr || !db::entities::storage::parse_decimal(*guid)) return std::nullopt;
  return *guid;
}

// params belongs to handle_ndmp_event(), which awaits this coroutine, so the reference holds
// across the database call.
boost::asio::awaitable<void> handle_backup_snapshot_done(const json& params, db::PgPool pool) {
  auto vm_id = vm_of_dataset(params, "backup-snapshot-done");
  if (!vm_id) co_return;
  const std::string* snapshot = text_member(params, "snapshot");
  if (snapshot == nullptr) {
    NLOG_ERROR(kLogTarget, "NDMP backup-snapshot-done: missing snapshot");
    co_return;
  }
  // Takes the creation time, in seconds, from the end of the snapshot name:
  // "@ndmp.0.level.d.1700000000.5" gives 1700000000. The number after it is required but not used.
  static const re2::RE2 kCreated(R"(@ndmp\.\d\.level\.[drp]\.(\d{10})\.\d+$)");
  std::int64_t crtime = 0;
  std::string digits;
  // A name of another form does not stop the event: the snapshot is registered with the time of
  // handling in place of its creation time.
  if (!re2::RE2::PartialMatch(*snapshot, kCreated, &digits)) {
    NLOG_WARN(kLogTarget, "Using current time instead of create-time");
    crtime = now_seconds();
  } else {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), crtime);
    if (ec != std::errc() || end != digits.data() + digits.size()) crtime = now_seconds();
  }
  auto guid = snapshot_guid(params);
  if (!guid) {
    NLOG_ERROR(kLogTarget, "NDMP backup-snapshot-done: missing or invalid snapshot_guid");
    co_return;
  }
  NLOG_DEBUG(kLogTarget, "NDMP backup-snapshot-done: vm_id={}, snapshot={}, snap_ts={}", *vm_id, *snapshot, crtime);
  auto done = co_await vmdb::register_snapshot_in_db(pool, *vm_id, *guid, *snapshot, crtime);
  if (!done) NLOG_ERROR(kLogTarget, "NDMP backup-snapshot-done: DB error: {}", done.error().text());
}

// Needs the same three fields as the handler above, but the snapshot name is only logged: the
// record is removed by VM id and guid.
boost::asio::awaitable<void> handle_backup_previous_snapshot_removed(const json& params, db::PgPool pool) {
  auto vm_id = vm_of_dataset(params, "backup-previous-snapshot-removed");
  if (!vm_id) co_return;
  const std::string* snapshot = text_member(params, "snapshot");
  if (snapshot == nullptr) {
    NLOG_ERROR(kLogTarget, "NDMP backup-previous-snapshot-removed: missing snapshot");
    co_return;
  }
  auto guid = snapshot_guid(params);
  if (!guid) {
    NLOG_ERROR(kLogTarget, "NDMP backup-previous-snapshot-removed: invalid or missing snapshot_guid");
    co_return;
  }
  NLOG_DEBUG(kLogTarget, "NDMP backup-previous-snapshot-removed: vm_id={}, snapshot={}, snapshot_guid={}", *vm_id,
             *snapshot, *guid);
  const std::int32_t id = *vm_id;
  // id and guid are captured by reference, which holds because the transaction is awaited before
  // they go out of scope.
  auto done = co_await pool.tx([&](db::Tx& tx) { return vmdb::remove_vm_snapshot_record(tx, id, *guid); });
  if (!done) NLOG_ERROR(kLogTarget, "NDMP backup-previous-snapshot-removed: DB error: {}", done.error().text());
}

}  // namespace

boost::asio::awaitable<Result<void, DispatcherError>> handle_ndmp_event(const NdmpEventContext& ctx,
                                                                      const amqp::MessageContext& message) {
  // The broker refuses a user_id that is not its publisher's own: a message naming another user
  // was not published by the NDMP agent.
  if (message.user_id && *message.user_id != ctx.publisher) {
    NLOG_WARN(kLogTarget, "NDMP_EVENT: event from user {} dropped: not the NDMP agent", *message.user_id);
    co_return Result<void, DispatcherError>{};
  }
  NLOG_DEBUG(kLogTarget, "ndmp event received, body_len={}", message.body.size());
  // Parsed as the replies are: a body nesting deeper than a reply may is no event either.
  auto parsed = parse_reply(std::span<const std::uint8_t>(message.body.data(), message.body.size()));
  if (!parsed) {
    NLOG_ERROR(kLogTarget, "NDMP: bad JSON: {}", parsed.error().to_string());
    co_return Result<void, DispatcherError>{};
  }
  json body = std::move(*parsed);
  if (!body.is_object()) co_return Result<void, DispatcherError>{};
  auto method_it = body.find("method");
  // Returning before the pool is asked for keeps an event without a method from failing when there
  // is no pool.
  if (method_it == body.end() || !method_it->is_string()) co_return Result<void, DispatcherError>{};
  const std::string method = method_it->get<std::string>();
  std::string id;
  // Used for the trace line only; an id that is no string shows as empty.
  if (auto it = body.find("id"); it != body.end() && it->is_string()) id = it->get<std::string>();
  // The replace handler keeps dump() from throwing on text that is not valid UTF-8.
  NLOG_TRACE(kLogTarget, "NDMP_EVENT method={} id={} body: {}", method, id,
             body.dump(-1, ' ', false, json::error_handler_t::replace));
  json params = json::object();
  // Taken whatever its type; for the snapshot events text_member() then finds no fields in a value
  // that is no object.
  if (auto it = body.find("params"); it != body.end()) params = *it;

  // An unset postgres function and a pool that could not be had both end in an error to the
  // caller, the only kind returned here.
  auto pool = ctx.postgres ? ctx.postgres()
                           : Result<db::PgPool, DispatcherError>(
                                 unexpected(DispatcherError::DatabaseError("PostgreSQL pool not initialized")));
  if (!pool) co_return unexpected(std::move(pool.error()));

  // The three restore events share one update, which is given the method name along with the
  // params.
  if (method == "restore-start" || method == "restore-progress" || method == "restore-done") {
    auto done = co_await pool->tx([&](db::Tx& tx) { return vmdb::update_import_area(tx, method, params); });
    if (!done) NLOG_ERROR(kLogTarget, "NDMP event error: {}", done.error().text());
  } else if (method == "backup-snapshot-done") {
    co_await handle_backup_snapshot_done(params, *pool);
  } else if (method == "backup-previous-snapshot-removed") {
    co_await handle_backup_previous_snapshot_removed(params, *pool);
  }
  // Also reached after a logged database error and for a method not named above, so the caller
  // sees success in both cases.
  co_return Result<void, DispatcherError>{};
}

}  // namespace ndd::callbacks::ndmp
