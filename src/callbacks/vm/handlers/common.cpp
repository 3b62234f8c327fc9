/*
 * Small helpers for commands sent to several nodes: each reply is counted in the VI store, which
 * keeps a failed one for the final judgement.
 */
#include "callbacks/vm/handlers/common.hpp"

#include "core/integer.hpp"

namespace ndd::callbacks::vm::handlers {

using nlohmann::json;

std::optional<std::int32_t> params_node_id(const stores::ViRecord& record) {
  if (!record.params) return std::nullopt;
  const json* node = json_at(*record.params, {"node_id"});
  return node ? core::json_value_as_i32(*node) : std::nullopt;
}

boost::asio::awaitable<Result<stores::ViReplyCount, error::DispatcherError>> count_vi_reply(const AgentReply& in) {
  // Stays empty for a successful reply, so that one only raises the count.
  std::optional<json> failure;
  if (reply_failed(in.body)) failure = in.body;
  co_return co_await in.ctx.stores.vi().count_reply(in.rpc_id, std::move(failure));
}

// The result refers into `in` or `count`, so both must outlive its use.
const json& judged_reply(const AgentReply& in, const stores::ViReplyCount& count) {
  return count.failed_reply ? *count.failed_reply : in.body;
}

}  // namespace ndd::callbacks::vm::handlers
