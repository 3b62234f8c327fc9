/*
 * Takes one node's inventory answer through claim, database write and outcome recording, in that
 * order. A claim that yields nothing ends the handler before any row is written, while a failed
 * answer and a failed write both still go on to record_answer, because the request stays open
 * until the claimed answer is counted. The handler whose outcome was the last one builds the
 * client's reply from the response gathered in the record; the others leave without answering.
 */
#include "callbacks/node/handlers/inventory.hpp"

#include <string_view>

#include <fmt/format.h>

#include "callbacks/node/handlers/gather.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "db/entities/node/hardware_inventory.hpp"
#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::node::handlers {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::nodeside::handlers::inventory";
using error::DispatcherError;
using nlohmann::json;
using Outcome = Result<void, DispatcherError>;

// Serves the log line only: a failure reported without an error text reads "unknown" here, while
// the client's error comes from answer_error.
std::string error_message_of(const json& body) {
  const json* message = json_at(body, {"error", "message"});
  return message && message->is_string() ? message->get<std::string>() : std::string("unknown");
}

}  // namespace

boost::asio::awaitable<Completion> handle_node_inventory_reply(const AgentReply& in) {
  auto claimed = co_await claim_node_answer(in, kLogTarget, "inventory");
  if (!claimed) co_return Completion::fail(std::move(claimed.error()));
  if (!*claimed) co_return Completion::leave({});
  const KnownNode& sender = (*claimed)->node;
  const stores::NodeRecord& record = (*claimed)->claim.record;
  const bool single = record.single_node.has_value();

  AnswerOutcome outcome;
  if (ns_reply_succeeded(in.body)) {
    if (!single) NLOG_DEBUG(kLogTarget, "node {} has confirmed inventory", *in.hostname);
    // A success without data sets neither error nor merge, so it counts as succeeded but its host
    // does not appear in the "node" map.
    if (const json* data = json_at(in.body, {"result", "data"}); data == nullptr) {
      if (single) NLOG_DEBUG(kLogTarget, "empty data upon single node inventory");
    } else {
      auto stored =
          co_await db::entities::node::store_node_hardware_inventory(in.ctx.postgres, sender.id, *data);
      // Both conditions are needed, since the call can succeed while single disks were not
      // written; such a partial write is recorded as a failure.
      const bool complete = stored && stored->complete();
      if (single && complete) NLOG_DEBUG(kLogTarget, "Successfull inventory of single node {}", sender.id);
      if (single && !complete) NLOG_DEBUG(kLogTarget, "Inventory of single node {} had issues", sender.id);
      if (!single && complete) NLOG_DEBUG(kLogTarget, "Successfull inventory of node {}", *in.hostname);
      if (!single && !complete) NLOG_DEBUG(kLogTarget, "Inventory of node {} had issues", *in.hostname);
      if (!complete)
        outcome.error = storage_error(stored ? fmt::format("{} reported disks of node {} not written",
                                                           stored->disk_upserts_failed, sender.id)
                                             : stored.error().text());
      // Runs later, inside record_answer's transaction, hence the captures by value. A "node" that
      // is missing or no object is replaced first, as indexing a JSON text or number by host name
      // would throw.
      outcome.merge = [host = *in.hostname, complete](json& response) {
        json& node = response["node"];
        if (!node.is_object()) node = json::object();
        node[host] = complete ? 1 : 0;
      };
    }
  } else {
    if (!single)
      NLOG_DEBUG(kLogTarget, "nodeside {} has failed to confirm inventory: {}", *in.hostname, error_message_of(in.body));
    outcome.error = answer_error(in.body);
  }
  auto recorded = co_await record_answer(in.ctx.stores.nodes(), in.rpc_id, *in.hostname, std::move(outcome));
  if (!recorded) co_return Completion::fail(std::move(recorded.error()));
  if (!recorded->recorded || !recorded->last) co_return Completion::leave({});

  if (!single) NLOG_DEBUG(kLogTarget, "clusterwide node inventory completed");
  const json& response = recorded->record.response;
  const json* node = json_at(response, {"node"});
  json node_map = node && node->is_object() ? *node : json::object();
  json data = single ? json::object() : json{{"node", node_map}};
  const json* errors = json_at(response, {"errors"});
  // The target count comes from the job, because claiming has crossed the hosts off the record's
  // own node_list. With host a written and host b incomplete, `data` is {"node": {"a": 1, "b": 0}}
  // and goes out as the succeeded part of the error.
  auto answer = gathered_answer(in.rpc_id, errors ? *errors : json::object(), in.job->node_list.size(),
                                json{{"code", 1}, {"data", data}}, data);
  co_return answered(std::move(answer.reply), answer.process_result);
}

}  // namespace ndd::callbacks::node::handlers
