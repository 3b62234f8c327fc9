// The node-side agents' answers to "node-config-get" and "node-config-set": each node's values
// stored in node.config_set and gathered for the client, who is answered once every node the
// command went to has answered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/node/handlers/common.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::callbacks::node::handlers {

// One node's answer: refused unless the node was sent the command and has not answered yet; a
// successful one has its "oid" values stored (an item the catalogue lacks is skipped) and its data
// gathered under its host name ("file" dropped, numeric texts of "oid" as numbers); a failed one
// its error object. The last answer awaited answers the client: {"code": 1, "data": {host: data}}
// when every node succeeded, else the gathered error (gathered_answer).
boost::asio::awaitable<Completion> handle_node_config_reply(const AgentReply& in);

// The copy of an answer's /result/data the client gets: without "file", and with each "oid" text
// of an optional sign and decimal digits within 64 bits as that number.
nlohmann::json config_data_for_client(const nlohmann::json& data);

}  // namespace ndd::callbacks::node::handlers
