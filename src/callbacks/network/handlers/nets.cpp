// The network agents' replies to a client's network change ("nets-create", "nets-delete"): each
// node the command was sent to answers once, counted against the job; the last one answers the
// client. A failed creation takes its network out of the database again.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "callbacks/network/handlers/common.hpp"
#include "core/integer.hpp"
#include "db/entities/network/lifecycle.hpp"
#include "db/tx.hpp"
#include "domain/network/replies.hpp"
#include "stores/request_stores.hpp"

namespace ndd::callbacks::network::handlers {

namespace {

using nivaro_observability::Level;
using nlohmann::json;

// The network the record's params name: a non-zero integer, else 0.
std::int64_t record_network_id(const stores::NetRecord& record) {
  const json* id = json_at(record.params, {"id"});
  if (id == nullptr || !id->is_number_integer()) return 0;
  if (id->is_number_unsigned() &&
      id->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return 0;
  return id->get<std::int64_t>();
}

}  // namespace

boost::asio::awaitable<Completion> nets_reply(const AgentReply& in) {
  const auto replying = replying_host(in);
  if (!replying) co_return Completion::refuse();
  const std::string& hostname = *replying;
  // Only a node the command was sent to, and only once: who answered is who was asked.
  auto marked = co_await in.ctx.stores.net().mark_node_replied(in.rpc_id, hostname);
  if (!marked) co_return Completion::fail(std::move(marked.error()));
  if (!*marked || !(*marked)->second)
    co_return Completion::leave(
        {Level::Warn, kLogTarget,
         fmt::format("NET_REPLY: duplicate or foreign node reply correlation_id={} hostname={}", in.rpc_id, hostname)});
  const std::int64_t code = result_code(in.body);
  auto counts = co_await in.ctx.stores.jobs().update_counts(in.rpc_id, code != 0 ? 1 : 0);
  if (!counts) co_return Completion::fail(std::move(counts.error()));
  NLOG_DEBUG(kLogTarget, "NET_REPLY: update_counts correlation_id={} hostname={} processed={} required={} errors={}",
             in.rpc_id, hostname, counts->processed, counts->required, counts->errors);
  const std::size_t remaining = (*marked)->first.node_list.size();
  if (remaining != 0) {
    if (counts->processed < counts->required) co_return Completion::leave({});
    NLOG_WARN(kLogTarget,
              "NET_REPLY: node list not empty but counter reached required, completing by counter correlation_id={} "
              "remaining={}",
              in.rpc_id, remaining);
  }
  const bool sync = in.job != nullptr && in.job->sync;
  NLOG_DEBUG(kLogTarget, "NET_REPLY: complete correlation_id={} errors={} sync={}", in.rpc_id, counts->errors, sync);
  const stores::NetRecord& record = *in.net_record;
  json body = domain::network::nets_reply_body(in.rpc_id, record.method, record_network_id(record), counts->errors);
  Completion done = Completion::complete(std::move(body), kReplyTag, {});
  done.remove_record = true;
  if (counts->errors > 0 && record.method == "nets-create") {
    const json* id = json_at(record.params, {"id"});
    const auto network_id = id ? core::json_value_as_i32(*id) : std::nullopt;
    if (!network_id) {
      NLOG_WARN(kLogTarget,
                "NET_REPLY: nets-create failed but params.id missing/invalid in NetRecord — orphan row may persist "
                "(rpc_id={})",
                in.rpc_id);
    } else {
      // The agents refused the network: it goes with the failed outcome, or stays when it cannot.
      done = std::move(done).writing_if_possible(
          [id = *network_id, rpc_id = in.rpc_id](db::Tx& tx) -> Result<void, db::DbError> {
            auto purged = db::entities::network::purge_network(tx, id);
            if (!purged) return unexpected(std::move(purged.error()));
            NLOG_INFO(kLogTarget, "NET_REPLY: rolled back orphan network_instance id={} after agent failure (rpc_id={})",
                      id, rpc_id);
            return {};
          },
          [id = *network_id, rpc_id = in.rpc_id](const db::DbError& e) {
            NLOG_WARN(kLogTarget, "NET_REPLY: cleanup_orphan_network failed for net_id={} rpc_id={}: {}", id, rpc_id,
                      e.text());
          });
    }
  }
  co_return done;
}

}  // namespace ndd::callbacks::network::handlers
