#include "callbacks/node/handlers/common.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "callbacks/shared/completion.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "core/integer.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::node::handlers {

using error::DispatcherError;
using nlohmann::json;
using Outcome = Result<void, DispatcherError>;

namespace {

constexpr std::string_view kPublishFailure = "Failed to publish reply: ";

}  // namespace

NsTargets NsTargets::every_node() { return NsTargets{}; }

NsTargets NsTargets::node(std::int32_t node_id) { return nodes({node_id}); }

NsTargets NsTargets::nodes(std::vector<std::int32_t> node_ids) {
  NsTargets t;
  t.kind_ = Kind::Ids;
  t.ids_ = std::move(node_ids);
  return t;
}

NsTargets NsTargets::hosts(std::vector<std::string> hostnames) {
  NsTargets t;
  t.kind_ = Kind::Hosts;
  t.hosts_ = std::move(hostnames);
  return t;
}

NsTargets NsTargets::of(const stores::NodeRecord& record) {
  if (record.single_node) return node(*record.single_node);
  if (record.node_list.is_object() && !record.node_list.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, _] : record.node_list.items()) names.push_back(name);
    return hosts(std::move(names));
  }
  return every_node();
}

bool NsTargets::covers(const KnownNode& node) const {
  switch (kind_) {
    case Kind::Every: return true;
    case Kind::Ids: return std::ranges::find(ids_, node.id) != ids_.end();
    case Kind::Hosts: return !node.hostname.empty() && std::ranges::find(hosts_, node.hostname) != hosts_.end();
  }
  return false;
}

std::string NsTargets::describe() const {
  switch (kind_) {
    case Kind::Every: return "every node";
    case Kind::Ids: return fmt::format("nodes [{}]", fmt::join(ids_, ", "));
    case Kind::Hosts: return fmt::format("hosts [{}]", fmt::join(hosts_, ", "));
  }
  return {};
}

void log_refused_reply(const std::string& rpc_id, std::string_view method, std::string_view hostname,
                       const std::optional<std::string>& user_id, std::string_view reason) {
  NLOG_WARN(kHandlersLogTarget, "NS_REPLY: reply refused rpc_id={} method={} hostname={} user_id={}: {}", rpc_id, method,
            hostname, user_id.value_or("-"), reason);
}

std::optional<KnownNode> check_ns_sender(const NsReply& reply, const NsTargets& targets) {
  if (targets.covers(reply.node)) return reply.node;
  reply.refused_ = true;
  log_refused_reply(reply.rpc_id, reply.job.method, reply.hostname, reply.user_id,
                    fmt::format("node {} was not sent the command (sent to {})", reply.node.id, targets.describe()));
  return std::nullopt;
}

bool ns_reply_succeeded(const json& body) {
  const json* code = json_at(body, {"result", "code"});
  return code && core::json_value_as_i64(*code) == 1;
}

boost::asio::awaitable<Outcome> publish_ns_reply(const ReplyAreaContext& ctx, std::string reply_to,
                                                 std::string correlation_id, const json& body) {
  std::string text;
  try {
    text = body.dump();
  } catch (const json::exception& e) {
    co_return unexpected(DispatcherError::SerializationError(e.what()));
  }
  auto sent = co_await ctx.publish_client_reply(reply_to, std::move(correlation_id), std::move(text));
  if (!sent) {
    // The channel's own errors pass unchanged; a failed publish names the reply queue.
    const std::string* carried = sent.error().text();
    if (carried && carried->starts_with(kPublishFailure))
      co_return unexpected(DispatcherError::AmqpError(
          fmt::format("Failed to publish NS reply to {}: {}", reply_to, carried->substr(kPublishFailure.size()))));
    co_return sent;
  }
  NLOG_DEBUG(kHandlersLogTarget, "NS sync reply published to {}", reply_to);
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> answer_ns_client(const NsReply& reply, const json& answer, std::int32_t code) {
  if (!reply.ctx.services.postgres.is_open())
    co_return unexpected(DispatcherError::DatabaseError("PostgreSQL pool not initialized"));
  // The shared completion step, with this area's publisher: its error is told apart from a
  // failed job removal, which is passed over.
  std::optional<DispatcherError> publish_failure;
  ReplyAreaContext ctx = reply.ctx;
  ctx.publish_client_reply = [&reply, &answer, &publish_failure](
                                 std::string reply_to, std::string correlation_id,
                                 std::string /*the answer's text*/) -> boost::asio::awaitable<Outcome> {
    auto sent = co_await publish_ns_reply(reply.ctx, std::move(reply_to), std::move(correlation_id), answer);
    if (!sent) publish_failure = sent.error();
    co_return sent;
  };
  auto completed = co_await complete_request(ctx, kHandlersLogTarget, kReplyTag, reply.rpc_id, reply.job, answer, code);
  if (auto removed = co_await reply.ctx.stores.nodes().remove(reply.rpc_id); !removed)
    NLOG_WARN(kHandlersLogTarget, "NS_REPLY: failed to remove nodereq_store record rpc_id={}: {}", reply.rpc_id,
              removed.error().to_string());
  if (publish_failure) co_return unexpected(std::move(*publish_failure));
  if (!completed)
    NLOG_WARN(kHandlersLogTarget, "NS_REPLY: failed to remove job_store record rpc_id={}: {}", reply.rpc_id,
              completed.error().to_string());
  co_return Outcome{};
}

}  // namespace ndd::callbacks::node::handlers
