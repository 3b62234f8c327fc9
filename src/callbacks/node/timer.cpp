/*
 * Carries one periodic node report from the broker message into the database. The handler reads
 * the headers, the body, the report type and the node id in that order, then checks the sender,
 * and only after that branches to the write for the report's type. A report that fails on the way
 * is logged and counted as success; a pool that is not open is the single case returned as an
 * error.
 */
#include "callbacks/node/timer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "callbacks/shared/node_identity.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "config/parse.hpp"
#include "core/integer.hpp"
#include "db/entities/node/node.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"
#include "callbacks/shared/context.hpp"

namespace ndd::callbacks::node {

using error::DispatcherError;
using nlohmann::json;
using Outcome = Result<void, DispatcherError>;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::nodeside";

enum class Report { CpuUtilization, Capacity, SnapSizes };

// The match is exact and case-sensitive. An empty result lets the caller log the unknown type
// along with the body.
std::optional<Report> report_of(std::string_view type) {
  if (type == "cpu-utilization") return Report::CpuUtilization;
  if (type == "capacity") return Report::Capacity;
  if (type == "snap_sizes") return Report::SnapSizes;
  return std::nullopt;
}

// A member read leniently as a 64-bit integer (0 when missing or unreadable), kept as its low 16 bits.
std::int16_t low16(const json& element, std::string_view key) {
  std::int64_t v = 0;
  if (element.is_object())
    if (auto it = element.find(key); it != element.end()) v = core::json_value_as_i64(*it).value_or(0);
  // Wraps modulo 2^16 instead of clamping: 65537 becomes 1, and 40000 becomes -25536.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint64_t>(v)));
}

// Looks for the array at params.cpus and returns without a log line when it is not there. The
// pointer it keeps leads into the caller's body, which must therefore live until this coroutine
// has finished.
boost::asio::awaitable<void> apply_cpu_utilization(db::PgPool& pool, std::int32_t node_id, const json& body) {
  const json* cpus = nullptr;
  if (body.is_object())
    if (auto p = body.find("params"); p != body.end() && p->is_object())
      if (auto c = p->find("cpus"); c != p->end()) cpus = &*c;
  if (!cpus || !cpus->is_array()) co_return;
  // One connection for the whole report; each row still stands alone, and the first failing one
  // ends the pass with the rows before it kept.
  auto written = co_await pool.with_connection([&](db::Tx& tx) -> Result<void, db::DbError> {
    for (const auto& element : *cpus) {
      const auto core = low16(element, "cpu"), numa = low16(element, "numa_domain"),
                 utilization = low16(element, "utilization");
      if (auto row = db::entities::node::upsert_node_core(tx, node_id, core, numa, utilization); !row) return row;
    }
    return {};
  });
  if (!written) NLOG_ERROR(kLogTarget, "DB error: {}", written.error().text());
}

}  // namespace

boost::asio::awaitable<Outcome> handle_ns_timer(const ReplyAreaContext& ctx, const amqp::MessageContext& message) {
  const auto node_text = message.header_text("nodeID");
  if (!node_text) {
    NLOG_ERROR(kLogTarget, "NS_TIMER: missing nodeID header");
    co_return Outcome{};
  }
  const auto type = message.header_text("timer");
  if (!type) {
    NLOG_ERROR(kLogTarget, "NS_TIMER: missing timer header");
    co_return Outcome{};
  }
  NLOG_DEBUG(kLogTarget, "NS_TIMER: nodeID={} timer_type={}", *node_text, *type);

  const std::string_view bytes(reinterpret_cast<const char*>(message.body.data()), message.body.size());
  // Bytes that are not valid UTF-8 are replaced by empty text, so they reach neither the parser
  // nor the log lines below that print the text.
  const std::string text = config::is_valid_utf8(bytes) ? std::string(bytes) : std::string();
  // As deep as an agent's reply may be: a deeper report would bring down whatever writes it back.
  auto parsed = parse_reply(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!parsed) {
    NLOG_ERROR(kLogTarget, "Nodeside on-timer payload error: {}", text);
    co_return Outcome{};
  }
  const json body = std::move(*parsed);
  // The level is tested first so that the body is serialised only when trace output is on. The
  // replace handler keeps dump from throwing on a string that is not valid UTF-8.
  if (nivaro_observability::enabled(nivaro_observability::Level::Trace, kLogTarget))
    NLOG_TRACE(kLogTarget, "NS_TIMER node_id={} timer_type={} body: {}", *node_text, *type, body.dump(-1, ' ', false,
                                                                                                  json::error_handler_t::replace));
  const auto report = report_of(*type);
  if (!report) {
    NLOG_ERROR(kLogTarget, "Nodeside on-timer: unknown type {}; {}", *type, text);
    co_return Outcome{};
  }
  // The header is text; only here must it be a number that fits 32 bits. Nothing has touched the
  // database yet.
  const auto node_id = core::parse_int_or_none<std::int32_t>(*node_text);
  if (!node_id) {
    NLOG_ERROR(kLogTarget, "NS_TIMER: invalid nodeID '{}'", *node_text);
    co_return Outcome{};
  }
  db::PgPool pool = ctx.postgres;
  // Stands after the checks that need no database, so a malformed report is dropped as success
  // even while the pool is closed; only a report that could have been stored comes back as an
  // error.
  if (!pool.is_open()) co_return unexpected(DispatcherError::DatabaseError("PostgreSQL pool not initialized"));

  // A report speaks for the node it names: its figures, and a capacity report's claim to serve
  // the pools it lists, are taken only from that node.
  auto sender = co_await check_node_by_id(pool, *node_id, message.user_id);
  // An error means the check could not be made, a false verdict that the sender was refused.
  // Either way no figure is written.
  if (!sender) {
    NLOG_ERROR(kLogTarget, "NS_TIMER: node check failed nodeID={}: {}", *node_id, sender.error().to_string());
    co_return Outcome{};
  }
  if (!*sender) {
    NLOG_WARN(kLogTarget, "NS_TIMER: report refused nodeID={} user_id={}: {}", *node_id, message.user_id.value_or("-"),
              sender->refusal);
    co_return Outcome{};
  }

  // There is no default branch: the cases follow the Report values that report_of can return, so a
  // new report type needs a change in the enum, in report_of and here.
  switch (*report) {
    case Report::CpuUtilization: co_await apply_cpu_utilization(pool, *node_id, body); break;
    case Report::Capacity: {
      // The whole body goes to the update, which does its own reading of it. A failure is logged
      // and the report still ends as success.
      auto done = co_await pool.with_connection(
          [&](db::Tx& tx) { return db::entities::storage::update_pool_capacity_batch(tx, *node_id, body); });
      if (!done) NLOG_ERROR(kLogTarget, "NS_TIMER: update_pool_capacity_batch failed: {}", done.error().text());
      break;
    }
    case Report::SnapSizes: {
      auto done = co_await pool.with_connection(
          [&](db::Tx& tx) { return db::entities::storage::update_vm_snapshot_sizes(tx, *node_id, body); });
      if (!done) NLOG_ERROR(kLogTarget, "NS_TIMER: update_vm_snapshot_sizes failed: {}", done.error().text());
      break;
    }
  }
  co_return Outcome{};
}

}  // namespace ndd::callbacks::node
