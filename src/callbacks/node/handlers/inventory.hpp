// The node-side agents' answers to "inventory" (job method "node-inventory"): each node's hardware
// inventory stored under the node the answer came from, the client answered once every node the
// command went to has answered.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "callbacks/node/handlers/common.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::callbacks::node::handlers {

// One node's answer: refused unless the node was sent the command and has not answered yet. A
// successful answer's /result/data is written by store_node_hardware_inventory; the node maps to
// 1 when everything was written, else 0 and it counts as failed (the database error as the client
// sees it). The last answer awaited answers {"code": 1, "data": {}} for one node, {"code": 1,
// "data": {"node": {host: 1}}} for several, when every node succeeded; else the gathered error
// (gathered_answer).
boost::asio::awaitable<Completion> handle_node_inventory_reply(const AgentReply& in);

}  // namespace ndd::callbacks::node::handlers
