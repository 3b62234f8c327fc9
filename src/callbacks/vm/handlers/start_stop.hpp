// The replies of the VM power commands ("vms-start", "vms-stop", "vms-restart"): the client's
// answer, the effects of a success, and after a failure either the convergence on what the agent
// reports or the compensation of the wanted state the method wrote before it sent the command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::db {
class PgPool;
}
namespace ndd::domain::vm {
class LivenessPort;
}

namespace ndd::callbacks::vm::handlers {

inline constexpr std::string_view kStartStopLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::vi::handlers::start_stop";

// What an agent's error on a power command means (classify_start_stop_error).
inline constexpr std::int32_t kConvergedStart = 0;   // already running: nothing to do
inline constexpr std::int32_t kConvergedStop = 1;    // already stopped: the observed status to write
inline constexpr std::int32_t kRemoteRunning = 102;  // running on another node
inline constexpr std::int32_t kOrphan = 103;         // the VM is unknown to the agent
inline constexpr std::int32_t kRollback = 104;       // failed: the wanted state goes back
inline constexpr std::int32_t kNotSpeculative = 105;  // the method wrote no wanted state

// "vms-start"/"vms-restart": -457 → 0, -459 → 102, else 104; "vms-stop": -450 → 1, else 104;
// "vms-remove": -449 → 103, -453 → 102, else 104; any other method → 105. Below 102 the agent
// already reached the target state.
std::int32_t classify_start_stop_error(std::string_view method, std::int64_t code);

// The client's answer to a power command:
//   is_error and convergence          → result {"code":1,"data":{}};
//   is_error with an "error" member   → error {"code": /error/code, "message": /error/message};
//   neither "result" nor "error"      → error {"code": -112 for "vms-stop" else -111,
//                                        "message":"Neither result->code nor error->code exists in reply"};
//   a result                          → result {"code": /result/code (1 when it is no integer),
//                                        "data": {"node_id": node_id} for "vms-start" with report_node
//                                        and a node, else {}}.
nlohmann::json build_start_stop_reply(std::string_view rpc_id, std::string_view method, const nlohmann::json& reply,
                                      bool is_error, bool report_node, std::optional<std::int32_t> node_id,
                                      bool convergence);

// Writes the observed status `target_status` (progress 100) while the VM's observed status is
// still one of starting, stopping or running; logs what it did, never fails. Before the write of a
// "vms-stop" the VM's liveness is probed on `probe` (domain/vm/liveness.hpp) when one is given:
// alive on some node, the agent that answered merely does not run it, and nothing is written
// (WARN); a failed probe is logged (WARN) and the status written; otherwise (nobody reports it
// alive, the probe is off or undetermined) the status is written. Other methods are not probed.
boost::asio::awaitable<void> converge_observed_status(db::PgPool pool, const domain::vm::LivenessPort* probe,
                                                      std::int32_t vm_id, std::string method,
                                                      std::int32_t target_status, std::int64_t code,
                                                      std::string rpc_id);

// converge_observed_status with a probe of its own (no request deadline: bounded by
// VM_LIVENESS_PROBE_TIMEOUT_SECS) as a task of the context's task group ("status convergence");
// false when there is no group to take it (the caller then awaits it itself, without a probe: on
// the consumer, under the reply's lock, nothing waits for every node's agent).
bool spawn_status_convergence(const ReplyAreaContext& ctx, std::int32_t vm_id, std::string method,
                              std::int32_t target_status, std::int64_t code, std::string rpc_id);

// `done` with the wanted state a failed power command wrote put back, as changes of its
// completion: from the job's saved context while it still holds; without a context a failed
// start unbinds the VM from its node while its wanted status is still running (and a wake-up's
// start is retried within its budget), a failed stop or restart makes the VM wanted running on
// `node_id` again while its status is still the one the method wrote. Logs what it did, never
// fails the completion.
boost::asio::awaitable<Completion> compensating_start_stop(Completion done, const ReplyAreaContext& ctx,
                                                           std::optional<std::int32_t> node_id, std::string_view method,
                                                           std::int64_t code, const std::optional<std::string>& internal,
                                                           std::int32_t vm_id);

// The flow of a power command's reply (job and VM agent record set): counts it, and with the last
// reply judges the command, applies the effects and completes with process_result 3 (no journal
// row for the dispatcher's own commands).
boost::asio::awaitable<Completion> handle_start_stop_reply(const AgentReply& in);

}  // namespace ndd::callbacks::vm::handlers
