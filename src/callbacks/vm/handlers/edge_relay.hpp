// The replies of the commands an edge router's operation sends to its service VM: the VM agent
// answers the internal command, and its outcome completes the client's request (the parent).
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"
#include "domain/edge/step_jobs.hpp"

namespace ndd::callbacks::vm::handlers {

inline constexpr std::string_view kEdgeRelayLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::vi::handlers::edge_relay";

// The edge service's id in vm.machine.service.
inline constexpr std::int32_t kEdgeServiceId = domain::edge::kEdgeServiceId;

// A command an edge operation sent for its parent request: a parent and service 15.
bool is_edge_child_job(const AgentReply& in);
// The creation of an edge router's VM: service 15 and internal exactly "edge".
bool is_edge_create_job(const AgentReply& in);

// An edge VM's start, stop or restart: the parent gets result 10 {"message":"<method> failed"}
// after a failure, else the agent's result code; the internal records go.
boost::asio::awaitable<Completion> relay_edge_start_stop_reply(const AgentReply& in);

// An edge VM's creation: after the agent created it the edge is registered, then the VM's start
// sent as the completion's follow-up (a start that fails takes the registration back); the parent
// gets {"edge_id"[,"vm_id"]} once the start went out, or the error, with process_result 0; the
// internal records go.
boost::asio::awaitable<Completion> relay_edge_create_reply(const AgentReply& in);

}  // namespace ndd::callbacks::vm::handlers
