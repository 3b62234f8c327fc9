/*
 * Handles one node's answer to a config command in three steps: claim the host, store and collect
 * its values, then record the outcome in the shared node record. The claim comes first so that a
 * repeated answer writes nothing to the database. Answers of different nodes meet only in that
 * record's response, where "result/data" and "errors" are both keyed by host name. The call that
 * records the last awaited answer builds the client's reply from what has been gathered there.
 */
#include "callbacks/node/handlers/config.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "callbacks/node/handlers/gather.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "core/integer.hpp"
#include "db/entities/node/config_catalog.hpp"
#include "db/entities/node/config_set.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::node::handlers {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::nodeside::handlers::config";
using error::DispatcherError;
using nlohmann::json;
using Outcome = Result<void, DispatcherError>;
namespace node_db = db::entities::node;

// A number in decimal, a text as it is, anything else as its JSON text.
std::string value_text(const json& value) {
  // dump() would put quotes round a string, so text is taken directly: both "5" and 5 are stored
  // as 5, while true is stored as the word true.
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Why the values were not stored (the pool's own failures come as its DbError).
struct StoreFailure {
  std::string text;
  StoreFailure(std::string why) : text(std::move(why)) {}         // NOLINT
  StoreFailure(const db::DbError& e) : text(e.text()) {}          // NOLINT
};

// The reported values into node.config_set, each statement on its own; the first failing
// statement ends the pass, what was stored before stays.
boost::asio::awaitable<Result<void, StoreFailure>> store_config_values(const AgentReply& in, std::int32_t class_id) {
  using R = Result<void, StoreFailure>;
  const json* data = json_at(in.body, {"result", "data"});
  if (data == nullptr) co_return R(unexpected(StoreFailure(std::string("no result->data section"))));
  const json* oid = json_at(*data, {"oid"});
  if (oid == nullptr || !oid->is_object())
    co_return R(unexpected(StoreFailure(std::string("no result->data->oid section"))));
  // The lambda may capture by reference because this coroutine's frame, which holds oid, class_id
  // and in, stays alive until the awaited call ends.
  co_return co_await in.db.with_connection([&](db::Tx& tx) -> R {
    auto rows = node_db::fetch_node_config_catalog(tx);
    // Without the catalogue no name can be mapped to its ci_id, so nothing is stored at all.
    if (!rows) return unexpected(StoreFailure(std::string("can't get config items map")));
    const auto index = node_db::build_config_catalog_index(*rows);
    for (const auto& [name, value] : oid->items()) {
      const auto item = index.find(name);
      if (item == index.end()) {
        NLOG_ERROR(kLogTarget, "Unsupported config item: {}", name);
        // An unknown name costs only its own value; the remaining items are still stored.
        continue;
      }
      const std::string text = value_text(value);
      if (auto stored = node_db::upsert_node_config_value(tx, *in.hostname, class_id, item->second.ci_id, text);
          !stored) {
        NLOG_ERROR(kLogTarget, "DB error storing config: {}", stored.error().text());
        return unexpected(StoreFailure(stored.error()));
      }
      NLOG_DEBUG(kLogTarget, "config set stored: host=={} class_id=={} item_id=={} value=={}", *in.hostname, class_id,
                 item->second.ci_id, text);
    }
    return {};
  });
}

}  // namespace

json config_data_for_client(const json& data) {
  json copy = data;
  // Data that is not an object has neither "file" nor "oid" to adjust and goes back as it came.
  if (!copy.is_object()) return copy;
  copy.erase("file");
  if (auto oid = copy.find("oid"); oid != copy.end() && oid->is_object()) {
    // Values are changed in place in the copy: "42" becomes 42, while "4k" does not read as an
    // integer and stays text.
    for (auto& [name, value] : oid->items()) {
      if (!value.is_string()) continue;
      if (const auto n = core::json_value_as_i64(value)) value = *n;
    }
  }
  return copy;
}

boost::asio::awaitable<Completion> handle_node_config_reply(const AgentReply& in) {
  auto claimed = co_await claim_node_answer(in, kLogTarget, "config");
  if (!claimed) co_return Completion::fail(std::move(claimed.error()));
  if (!*claimed) co_return Completion::leave({});
  const stores::NodeRecord& record = (*claimed)->claim.record;

  AnswerOutcome outcome;
  if (ns_reply_succeeded(in.body)) {
    const json* cls = json_at(record.params, {"class"});
    // The class comes from the stored request parameters, not from the agent's answer; a missing
    // one, or one that does not fit 32 bits, counts as 0.
    const std::int32_t class_id = cls ? core::json_integer<std::int32_t>(*cls).value_or(0) : 0;
    // A storage failure is only logged: the node still counts as having succeeded and its data
    // still reaches the client.
    if (auto stored = co_await store_config_values(in, class_id); !stored)
      NLOG_ERROR(kLogTarget, "Failed to store config set: {}", stored.error().text);
    if (const json* data = json_at(in.body, {"result", "data"})) {
      // The closure owns its host and data because it runs later, inside record_answer's update of
      // the record. It creates "result" and "data" when they are not objects yet, so whichever
      // node answers first prepares the place for the others.
      outcome.merge = [host = *in.hostname, copy = config_data_for_client(*data)](json& response) {
        json& result = response["result"];
        if (!result.is_object()) result = json::object();
        json& gathered = result["data"];
        if (!gathered.is_object()) gathered = json::object();
        gathered[host] = copy;
      };
    }
  } else {
    outcome.error = answer_error(in.body);
  }
  auto recorded = co_await record_answer(in.ctx.stores.nodes(), in.rpc_id, *in.hostname, std::move(outcome));
  if (!recorded) co_return Completion::fail(std::move(recorded.error()));
  if (!recorded->recorded) {
    NLOG_DEBUG(kLogTarget, "NS_REPLY config: no NodeStore");
    co_return Completion::leave({});
  }
  if (!recorded->last) co_return Completion::leave({});

  const json& response = recorded->record.response;
  const json* gathered = json_at(response, {"result", "data"});
  json data = gathered && gathered->is_object() ? *gathered : json::object();
  const json* errors = json_at(response, {"errors"});
  // Missing "errors" means no node failed, which selects the success reply. The data is passed
  // twice: once inside that reply, and once as the part that succeeded, for use when some nodes
  // failed.
  auto answer = gathered_answer(in.rpc_id, errors ? *errors : json::object(), in.job->node_list.size(),
                                json{{"code", 1}, {"data", data}}, data);
  co_return answered(std::move(answer.reply), answer.process_result);
}

}  // namespace ndd::callbacks::node::handlers
