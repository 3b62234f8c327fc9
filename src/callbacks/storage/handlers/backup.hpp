// The storage agents' backup transfer replies: a backup dataset sent ("backup-send") or received
// ("backup-receive"), and the client response a backup send ends with.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::storage::handlers {

inline constexpr std::string_view kBackupLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::storage::handlers::backup";

// The client's response to a backup send, from the agent's reply: {"id", "jsonrpc", "error":
// {"code", "message"}} when the reply has "error" or a "/result/code" other than 1, else
// {"id", "jsonrpc", "result": {"code": 1, "data": {"snap_name", and when given "snap_guid",
// "snap_creation", "size_bytes"}}}.
nlohmann::json build_backup_send_response(std::string_view rpc_id, const nlohmann::json& reply);

// "backup-send" of a backup-dataset-send (both records): the response becomes the request's
// outcome and goes to a client that waits (the second answer of a sync request, after the relay
// marker), both records going.
boost::asio::awaitable<Completion> handle_backup_dataset_send_reply(const AgentReply& in);
// "backup-receive" of a backup-dataset-receive: the port goes back, the agent's reply becomes the
// outcome of the request's journal row, nobody is sent anything, the records go.
boost::asio::awaitable<Completion> handle_backup_dataset_receive_reply(const AgentReply& in);

}  // namespace ndd::callbacks::storage::handlers
