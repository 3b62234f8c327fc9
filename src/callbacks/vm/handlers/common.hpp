// What the VM agent reply flows share: the node a command went to, and the count of the replies of
// a command sent to several nodes, judged by its first failed reply (whose job a command is:
// callbacks/shared/client_job.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/client_job.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "stores/vi.hpp"

namespace ndd::callbacks::vm::handlers {

inline constexpr std::string_view kHandlersLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::vi::handlers";

// The node the command went to: the record's params member "node_id" as an integer or a text of
// decimal digits with an optional sign, within 32 bits; else none.
std::optional<std::int32_t> params_node_id(const stores::ViRecord& record);

// Counts the reply (a failure, reply_failed, is kept when it is the command's first) and gives
// the count after it.
boost::asio::awaitable<Result<stores::ViReplyCount, error::DispatcherError>> count_vi_reply(const AgentReply& in);

// What the command is judged by once its last reply came: the first failed reply when one
// failed (this one included), else this reply.
const nlohmann::json& judged_reply(const AgentReply& in, const stores::ViReplyCount& count);

}  // namespace ndd::callbacks::vm::handlers
