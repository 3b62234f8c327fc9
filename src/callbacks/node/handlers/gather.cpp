/*
 * Gathers several nodes' answers to one command in a shared node record and shapes the single
 * reply the client gets. A flow first claims the answer, which takes the host off the awaited
 * list, then does its own work, then records the outcome, which lowers the count of open answers
 * and tells whether this was the last. Both steps change the record inside the store's
 * apply_reply, and each hands the updated record back. The remaining functions build error objects
 * and the final JSON-RPC reply from the collected results.
 */
#include "callbacks/node/handlers/gather.hpp"

#include <fmt/format.h>

#include "core/integer.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::node::handlers {

using error::DispatcherError;
using nlohmann::json;

boost::asio::awaitable<Result<ClaimedAnswer, DispatcherError>> claim_answer(const stores::NodeStore& store,
                                                                          std::string rpc_id, std::string host) {
  ClaimedAnswer out;
  // The lambda only ever raises this to Claimed, so a host missing from the list, or a node_list
  // that is not an object, leaves the answer as not awaited.
  out.state = ClaimedAnswer::State::NotAwaited;
  auto written = co_await store.apply_reply(std::move(rpc_id), [&](stores::NodeRecord& record) {
    if (!record.node_list.is_object()) return;
    const auto it = record.node_list.find(host);
    if (it == record.node_list.end()) return;
    // The id must be read before the erase, which invalidates the iterator; a value that is no
    // 32-bit integer gives 0.
    out.node_id = core::json_value_as_i32(*it).value_or(0);
    // Taking the host off the list is what makes a second answer from it come out as NotAwaited.
    record.node_list.erase(it);
    out.state = ClaimedAnswer::State::Claimed;
  });
  if (!written) co_return unexpected(std::move(written.error()));
  if (!*written) co_return ClaimedAnswer{};
  if (out.state == ClaimedAnswer::State::Claimed) out.record = std::move(**written);
  co_return out;
}

boost::asio::awaitable<Result<std::optional<ClaimedNodeAnswer>, DispatcherError>> claim_node_answer(
    const AgentReply& in, std::string_view log_target, std::string_view what) {
  using R = Result<std::optional<ClaimedNodeAnswer>, DispatcherError>;
  // The pool is checked before the claim, so a closed pool fails the flow while the host is still
  // on the awaited list.
  if (!in.ctx.postgres.is_open())
    co_return R(unexpected(DispatcherError::DatabaseError("PostgreSQL pool not initialized")));
  auto claimed = co_await claim_answer(in.ctx.stores.nodes(), in.rpc_id, *in.hostname);
  if (!claimed) co_return R(unexpected(std::move(claimed.error())));
  switch (claimed->state) {
    case ClaimedAnswer::State::NoRecord:
      NLOG_DEBUG(log_target, "NS_REPLY {}: no NodeStore", what);
      co_return R(std::nullopt);
    case ClaimedAnswer::State::NotAwaited:
      NLOG_WARN(log_target, "NS_REPLY {}: {} has answered rpc_id={} already, answer ignored", what, *in.hostname,
                in.rpc_id);
      co_return R(std::nullopt);
    case ClaimedAnswer::State::Claimed: break;
  }
  co_return R(ClaimedNodeAnswer{.node = *in.node, .claim = std::move(*claimed)});
}

boost::asio::awaitable<Result<RecordedAnswer, DispatcherError>> record_answer(const stores::NodeStore& store,
                                                                            std::string rpc_id, std::string host,
                                                                            AnswerOutcome outcome) {
  bool last = false;
  auto written = co_await store.apply_reply(std::move(rpc_id), [&](stores::NodeRecord& record) {
    if (!record.response.is_object()) record.response = json::object();
    // operator[] creates "errors" on the first failure; a record without that member therefore had
    // no failed node.
    if (outcome.error) record.response["errors"][host] = std::move(*outcome.error);
    if (outcome.merge) outcome.merge(record.response);
    // The count is tested before it is lowered: 1 falls to 0 and is the last answer, while a count
    // already at 0 cannot be taken for one.
    const bool awaited = record.nodes > 0;
    record.nodes -= 1;
    last = awaited && record.nodes == 0;
  });
  if (!written) co_return unexpected(std::move(written.error()));
  if (!*written) co_return RecordedAnswer{};
  co_return RecordedAnswer{.recorded = true, .last = last, .record = std::move(**written)};
}

json answer_error(const json& body) {
  if (body.is_object()) {
    // An agent's own "error" member is passed on as it is, whatever its JSON type; the code and
    // message below are built only without it.
    if (const auto it = body.find("error"); it != body.end()) return *it;
  }
  const json::json_pointer code_at("/result/code");
  const json::json_pointer message_at("/result/message");
  // These defaults stand for whatever the body lacks: {"result":{"code":5}} gives code 5 with the
  // generic message, and a body with neither gives -1.
  std::int64_t code = -1;
  std::string message = "nodeside operation failed";
  if (body.contains(code_at)) code = core::json_value_as_i64(body.at(code_at)).value_or(-1);
  if (body.contains(message_at) && body.at(message_at).is_string()) message = body.at(message_at).get<std::string>();
  return json{{"code", code}, {"message", std::move(message)}};
}

json storage_error(std::string db_text) {
  const auto e = DispatcherError::DatabaseError(std::move(db_text)).to_jsonrpc_response(std::nullopt);
  return json{{"code", e.code}, {"message", e.message.value_or("")}};
}

namespace {

std::int32_t code_of(const json& error) {
  if (!error.is_object()) return 0;
  const auto it = error.find("code");
  if (it == error.end()) return 0;
  const auto code = core::json_value_as_i64(*it);
  // A code beyond 32 bits keeps its low 32 bits, so 4294967297 becomes 1, while -1 stays -1.
  return code ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*code)) : 0;
}

}  // namespace

GatheredAnswer gathered_answer(const std::string& rpc_id, const json& errors, std::size_t targets, json success,
                               json succeeded) {
  GatheredAnswer out;
  out.reply = json{{"id", rpc_id}, {"jsonrpc", "2.0"}};
  // No collected errors means that every recorded answer succeeded, and the prepared success body
  // is used unchanged.
  if (!errors.is_object() || errors.empty()) {
    out.reply["result"] = std::move(success);
    out.process_result = 1;
    return out;
  }
  // A command sent to one node returns that node's error object directly, without the "n of m"
  // wrapping or the lists of hosts.
  if (targets <= 1 && errors.size() == 1) {
    const json& only = errors.begin().value();
    out.process_result = code_of(only);
    out.reply["error"] = only;
    return out;
  }
  // json objects keep their members in ascending name order: begin() is the first host by name.
  const auto at = errors.begin();
  const std::string& host = at.key();
  const json& first = at.value();
  std::string message = "nodeside operation failed";
  if (first.is_object()) {
    if (const auto it = first.find("message"); it != first.end() && it->is_string()) message = it->get<std::string>();
  }
  // The first failed host by name supplies both the code and the message. With errors from "a" and
  // "c" out of 3 nodes, where "a" says "timeout", the text is "2 of 3 nodes failed; a: timeout";
  // the full errors and the data that succeeded go under "data".
  out.process_result = code_of(first);
  out.reply["error"] = json{{"code", out.process_result},
                            {"message", fmt::format("{} of {} nodes failed; {}: {}", errors.size(), targets, host, message)},
                            {"data", {{"failed", errors}, {"succeeded", std::move(succeeded)}}}};
  return out;
}

}  // namespace ndd::callbacks::node::handlers
