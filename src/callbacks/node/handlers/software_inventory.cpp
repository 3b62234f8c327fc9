/*
 * Stores one node's software inventory and adds its outcome to the gathered response, in the order
 * claim, check, write, record. The answer is written under the id of the node that sent it, and
 * one that names another node is turned down before the database is reached. Refused, failed and
 * stored answers all pass through record_answer, so the last of them can complete the request.
 */
#include "callbacks/node/handlers/software_inventory.hpp"

#include <string_view>

#include <fmt/format.h>

#include "callbacks/node/handlers/gather.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "core/integer.hpp"
#include "db/entities/node/software_inventory.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::node::handlers {

namespace {

constexpr std::string_view kLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::nodeside::handlers::software_inventory";
using error::DispatcherError;
using nlohmann::json;
using Outcome = Result<void, DispatcherError>;

}  // namespace

boost::asio::awaitable<Completion> handle_software_inventory_reply(const AgentReply& in) {
  auto claimed = co_await claim_node_answer(in, kLogTarget, "software inventory");
  if (!claimed) co_return Completion::fail(std::move(claimed.error()));
  if (!*claimed) co_return Completion::leave({});
  const KnownNode& sender = (*claimed)->node;

  AnswerOutcome outcome;
  if (ns_reply_succeeded(in.body)) {
    const json* named = json_at(in.body, {"result", "data", "nodeId"});
    // Empty both when the answer names no node and when the id cannot be read as a 32-bit integer.
    const auto named_id = named ? core::json_value_as_i32(*named) : std::nullopt;
    // An answer that names no node (or none readable) is taken as the answering node's.
    if (named_id && *named_id != sender.id) {
      NLOG_WARN(kLogTarget, "NS_REPLY software inventory: rpc_id={} answer of node {} ({}) names node {}, not stored",
                in.rpc_id, sender.id, *in.hostname, *named_id);
      // A refusal is an outcome like any other: if node 3 answers with nodeId 4, nothing is stored
      // and the host gets this error, but the request can still complete.
      outcome.error = json{{"code", -1},
                           {"message", fmt::format("nodeside answer of node {} names node {}", sender.id, *named_id)}};
    } else {
      // Capturing by reference works here because the call is awaited while `sender` and `in` are
      // alive.
      auto stored = co_await in.db.with_connection([&](db::Tx& tx) {
        return db::entities::node::perform_node_software_inventory(tx, sender.id, in.body);
      });
      if (!stored) {
        NLOG_ERROR(kLogTarget, "perform_node_software_inventory error: {}", stored.error().text());
        outcome.error = storage_error(stored.error().text());
      } else {
        // Indexing creates "succeeded" and the host's entry when they are missing. The host is
        // copied because the function runs later, in the store transaction.
        outcome.merge = [host = *in.hostname](json& response) { response["succeeded"][host] = 1; };
      }
    }
  } else {
    outcome.error = answer_error(in.body);
  }
  auto recorded = co_await record_answer(in.ctx.stores.nodes(), in.rpc_id, *in.hostname, std::move(outcome));
  if (!recorded) co_return Completion::fail(std::move(recorded.error()));
  if (!recorded->recorded || !recorded->last) co_return Completion::leave({});

  const json& response = recorded->record.response;
  const json* errors = json_at(response, {"errors"});
  const json* succeeded = json_at(response, {"succeeded"});
  // The succeeded hosts are shown only when several nodes were asked and some failed: with a
  // stored and b failed the error carries {"a": 1}, while full success answers with empty data.
  auto answer = gathered_answer(in.rpc_id, errors ? *errors : json::object(), in.job->node_list.size(),
                                json{{"code", 1}, {"data", json::object()}}, succeeded ? *succeeded : json::object());
  co_return answered(std::move(answer.reply), answer.process_result);
}

}  // namespace ndd::callbacks::node::handlers
