// The edge routers' answer to a command of the dispatcher: one flow for every command, since an
// edge router answers each the same way.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::edge::handlers {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::edge";
inline constexpr std::string_view kReplyTag = "EDGE_REPLY";
// What marks a completed rules deployment in "/result/data/message".
inline constexpr std::string_view kRulesDeployed = "Deploy rules done";

// Only the edge the job's command went to (`edge_id`) may answer: a broker-validated user that is
// not that edge's (nor the shared edge account), or a host name naming another edge, is refused
// and changes nothing; a job naming no edge is answered but stamps nothing (WARN
// "EDGE_REPLY: reply refused rpc_id={} edge_id={} user_id={} hostname={}: {}"). A rules
// deployment the target confirms under its own host name stamps the target's deploy_ts (in the
// outcome's transaction; a failed stamp only logged) and completes with code 1; the host name
// never reaches the client or the journal; any other reply completes with its own code.
boost::asio::awaitable<Completion> edge_reply(const AgentReply& in);

}  // namespace ndd::callbacks::edge::handlers
