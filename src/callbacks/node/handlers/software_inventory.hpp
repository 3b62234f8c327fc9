// The node-side agents' answers to "soft-inventory" (job methods "node-software-inventory" and
// "soft-inventory"): each node's OS build and package versions stored under the node the answer
// came from, the client answered once every node the command went to has answered.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "callbacks/node/handlers/common.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::callbacks::node::handlers {

// One node's answer: refused unless the node was sent the command and has not answered yet. A
// successful answer is stored for the answering node; one whose /result/data/nodeId names another
// node stores nothing and counts as failed, as does one whose inventory could not be written (the
// database error as the client sees it). The last answer awaited answers {"code": 1, "data": {}}
// when every node succeeded, else the gathered error (gathered_answer).
boost::asio::awaitable<Completion> handle_software_inventory_reply(const AgentReply& in);

}  // namespace ndd::callbacks::node::handlers
