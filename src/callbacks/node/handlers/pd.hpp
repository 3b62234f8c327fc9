// The node-side agent's answers to the physical disk commands (pd-led, pd-use, pd-unuse,
// pd-spare, pd-unspare, pd-replace, pd-info): the client's answer built from the agent's reply,
// a successful outcome projected onto the disk rows the inventory made, the disk's guard
// released, a security event, the journal completed and the client answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/node/handlers/common.hpp"
#include "core/result.hpp"
#include "db/error.hpp"
#include "core/security/security_event.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::callbacks::node::handlers {

inline constexpr std::string_view kPdLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::nodeside::handlers::pd";

// The reply to a command of a job whose method begins with "pd-". Only the node the command went
// to answers it (the frame checks: its node-side record's node; for a job without record, the node
// its node_list names). A job without node-side record is one a method waits for in-process (the
// per-node questions of pd-pools-status, the donor lookup of pd-replace): its reply goes to that
// method and nothing else happens. Otherwise the client's answer is built, a success projected
// onto the disk rows in the answer's completion, the guards released, the security event recorded
// and the client answered (journal, reply when sync, both records removed). Fails only for
// pd-led without a database.
boost::asio::awaitable<Completion> handle_pd_reply(const AgentReply& in);

// The client's answer to one reply and what the journal records of it.
struct PdAnswer {
  nlohmann::json response;  // {"jsonrpc", "id", and "result" or "error"}
  std::int32_t process_result = 0;
  bool success = false;
  std::optional<std::string> failure_message;  // the answer's "/error/message" when it is a text
};
// Success (ns_reply_succeeded): "result" {"code": 1} with a copy of "/result/data" when the reply
// has one (for pd-led its integer "fault" and "locate" written as decimal text). Failure: the
// reply's own "error" when it has one (process result its "/error/code", else 0), else {"code":
// "/result/code" or -1, "message": "/result/message" or "nodeside operation failed"}.
PdAnswer pd_client_answer(std::string_view method, const std::string& rpc_id, const nlohmann::json& reply);

// The methods whose command holds a disk guard until the reply.
bool is_guarded_pd_method(std::string_view method);

// The security event of a finished disk command; none for a method without one (pd-info and
// every other name). `params` is the node-side request record's.
std::optional<core::security::SecurityEvent> pd_security_event(std::string_view method, std::optional<std::int32_t> uid,
                                                               const nlohmann::json& params, bool success,
                                                               const std::optional<std::string>& failure_message);

// The projections of a successful reply onto storage.physical_disk, as statements of the answer's
// transaction; `params` is the node-side request record's, `data` the reply's "/result/data".
// Every problem is logged; a statement that fails is also the result, so that only the projection
// is taken back.
Result<void, db::DbError> sync_disk_leds(db::Tx& tx, const nlohmann::json& params);
Result<void, db::DbError> project_disk_role(db::Tx& tx, std::string_view method, const std::string& rpc_id,
                                            const nlohmann::json& params, const nlohmann::json& data);
Result<void, db::DbError> project_ctl_serial(db::Tx& tx, std::string_view method, const std::string& rpc_id,
                                             const nlohmann::json& params, const nlohmann::json* data);
Result<void, db::DbError> project_replace_donor(db::Tx& tx, const std::string& rpc_id, const nlohmann::json& params);

}  // namespace ndd::callbacks::node::handlers
