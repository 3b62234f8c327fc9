// The answers of a node-side request sent to several nodes, gathered in its node-side record:
// each target's answer is first claimed (crossed off the targets still awaited), then, once the
// reply handler has done its work, its outcome is recorded; the outcome that was the last one
// awaited completes the request. Both steps are one store transaction each, so answers handled
// at the same time never undo each other and exactly one of them completes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/node/handlers/common.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "stores/node.hpp"

namespace ndd::callbacks::node::handlers {

struct ClaimedAnswer {
  enum class State : std::uint8_t {
    NoRecord,    // the request is finished (or was never recorded)
    NotAwaited,  // the node was not asked, or has answered already: nothing changed
    Claimed,
  };
  State state = State::NoRecord;
  std::int32_t node_id = 0;  // the target's node id (Claimed)
  stores::NodeRecord record;  // as written (Claimed)
};

// What a gathering flow starts with: the answering node (one of the job's targets, as the frame
// checked) and its answer claimed. None, after its log line under `log_target` ("NS_REPLY <what>:
// no NodeStore" at DEBUG, a second answer at WARN), when the answer is not to be counted. The main
// pool must be open ("PostgreSQL pool not initialized" otherwise, nothing claimed): a claimed
// answer that is never recorded would keep the request open.
struct ClaimedNodeAnswer {
  KnownNode node;
  ClaimedAnswer claim;
};
boost::asio::awaitable<Result<std::optional<ClaimedNodeAnswer>, error::DispatcherError>> claim_node_answer(
    const AgentReply& in, std::string_view log_target, std::string_view what);

// Crosses `host` off the record's node_list ({host name: node id} of the targets still awaited).
boost::asio::awaitable<Result<ClaimedAnswer, error::DispatcherError>> claim_answer(const stores::NodeStore& store,
                                                                                 std::string rpc_id,
                                                                                 std::string host);

struct AnswerOutcome {
  // The node's error object: kept in the response's "errors" under its host name.
  std::optional<nlohmann::json> error;
  // What the answer adds to the response besides; runs inside the store transaction.
  std::function<void(nlohmann::json& response)> merge;
};

struct RecordedAnswer {
  bool recorded = false;  // false: the record is gone
  bool last = false;      // this outcome completed the request
  stores::NodeRecord record;
};

// Records a claimed answer's outcome and counts it (`nodes`, the outcomes still awaited).
boost::asio::awaitable<Result<RecordedAnswer, error::DispatcherError>> record_answer(const stores::NodeStore& store,
                                                                                   std::string rpc_id,
                                                                                   std::string host,
                                                                                   AnswerOutcome outcome);

// The error object of a failed answer: its "error" member as it came, else {"code": its
// /result/code (or -1), "message": its /result/message (or "nodeside operation failed")}.
nlohmann::json answer_error(const nlohmann::json& body);

// The error object of an answer whose data could not be written: the database error as a client
// sees it, `db_text` going to the log only.
nlohmann::json storage_error(std::string db_text);

struct GatheredAnswer {
  nlohmann::json reply;        // the JSON-RPC reply to the client
  std::int32_t process_result = 1;
};

// The reply once every target answered. No error: "result" = `success`. One target asked and it
// failed: "error" = its error object (process result its "code", 0 when unreadable). Several asked
// and some failed: "error" = {"code" and "message" of the first failed host in name order, the
// message telling how many failed, "data": {"failed": {host: error object}, "succeeded":
// `succeeded`}}, so no node's failure hides another's.
GatheredAnswer gathered_answer(const std::string& rpc_id, const nlohmann::json& errors, std::size_t targets,
                               nlohmann::json success, nlohmann::json succeeded);

}  // namespace ndd::callbacks::node::handlers
