/*
 * Turns an edge router's answer into the completion of the job its command belongs to. The answer
 * is first checked against the job's edge, by broker user and by the host name in the body, and a
 * mismatch ends in a refusal before anything is changed. What passes is copied, a confirmed rules
 * deployment gets code 1, and the host name is cut out before the copy becomes the completion. The
 * deploy_ts write travels with the completion instead of being run here.
 */
#include "callbacks/edge/handlers/reply.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/entities/edge/rules.hpp"
#include "domain/edge/identity.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::edge::handlers {

using nlohmann::json;

namespace {

Completion refused(const AgentReply& in, std::string_view target, std::string_view hostname, std::string_view why) {
  NLOG_WARN(kLogTarget, "EDGE_REPLY: reply refused rpc_id={} edge_id={} user_id={} hostname={}: {}", in.rpc_id,
            target.empty() ? "-" : target, in.user_id && *in.user_id ? **in.user_id : std::string("-"),
            hostname.empty() ? "-" : hostname, why);
  return Completion::refuse();
}

}  // namespace

boost::asio::awaitable<Completion> edge_reply(const AgentReply& in) {
  const JobRecord& job = *in.job;
  // The edge the command went to is the one that may answer, and the one a deployment stamps.
  const std::optional<std::string_view> target =
      job.edge_id ? std::optional<std::string_view>(*job.edge_id) : std::nullopt;
  const std::string_view shown_target = target.value_or("");

  const json* named = json_at(in.body, {"result", "data", "hostname"});
  const bool has_hostname = named != nullptr && named->is_string();
  const std::string hostname = has_hostname ? named->get<std::string>() : std::string();
  const std::optional<std::string_view> named_edge =
      has_hostname ? domain::edge::edge_of_hostname(hostname) : std::nullopt;

  // A command that names no edge has nothing to check the answer against, and stamps nothing.
  if (target) {
    // Without a broker user only the host name check below is left to tell a wrong sender.
    if (in.user_id) {
      if (auto mismatch =
              co_await domain::edge::edge_sender_refusal(in.ctx.broker_accounts.get(), *in.user_id, *job.edge_id))
        co_return refused(in, shown_target, hostname, *mismatch);
    }
    // A host name that yields no edge id is not a mismatch and passes here; it only costs a
    // deployment its stamp further down.
    if (named_edge && *named_edge != *target)
      co_return refused(in, shown_target, hostname, fmt::format("the reply names edge {}", *named_edge));
  }

  json reply = in.body;
  const json* message = json_at(reply, {"result", "data", "message"});
  const bool deployed = message && message->is_string() && message->get_ref<const std::string&>() == kRulesDeployed;
  std::optional<std::string> stamped;
  if (deployed) {
    if (auto result = reply.find("result"); result != reply.end() && result->is_object()) (*result)["code"] = 1;
    if (has_hostname) {
      if (!named_edge) {
        NLOG_ERROR(kLogTarget, "Bad edge_ID (hostname) within internal edge reply: {}", hostname);
      } else {
        NLOG_DEBUG(kLogTarget, "Edge ID: {}", *named_edge);
        // named_edge equals target here, since a differing one was refused above.
        if (target) stamped = std::string(*target);
      }
    }
  }
  if (auto data = reply.find("result"); data != reply.end() && data->is_object()) {
    if (auto inner = data->find("data"); inner != data->end() && inner->is_object()) inner->erase("hostname");
  }

  // Read after code 1 was set and before reply is moved away in the next line.
  const std::int32_t code = reply_code(reply);
  auto done = Completion::complete(std::move(reply), code, kReplyTag, {});
  if (!stamped) co_return done;
  // The edge id is moved into the callback, so the write does not depend on this coroutine's
  // locals.
  co_return std::move(done).writing_if_possible(
      [edge_id = std::move(*stamped)](db::Tx& tx) {
        return as_write(db::entities::edge::set_edge_deploy_ts(tx, edge_id, true));
      },
      [](const db::DbError& error) { NLOG_ERROR(kLogTarget, "Failed to update edge deploy_ts: {}", error.text()); });
}

}  // namespace ndd::callbacks::edge::handlers
