#include "callbacks/vm/handlers/edge_relay.hpp"

#include <string>

#include <fmt/format.h>

#include "callbacks/vm/handlers/common.hpp"
#include "callbacks/shared/svc_vm.hpp"
#include "callbacks/vm/replies.hpp"
#include "core/integer.hpp"
#include "db/entities/edge/registry.hpp"
#include "frame/agent_port.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::vm::handlers {

using nlohmann::json;
using ::nivaro_observability::Level;
namespace edge = db::entities::edge;

namespace {

constexpr std::string_view kLogTarget = kEdgeRelayLogTarget;

// Once the internal command's job is gone.
LogLine cleanup_line(const std::string& rpc_id) {
  return {Level::Debug, kLogTarget, fmt::format("Internal edge job id {} cleanup", rpc_id)};
}

// The internal command's records go.
Completion internal_done(const std::string& rpc_id) {
  Completion done = Completion::leave(cleanup_line(rpc_id));
  done.remove_job = true;
  done.remove_record = true;
  return done;
}

// The parent request completed with `answer` and `code` (its journal row, and its client when one
// waits: the parent's job then goes); the internal command's records go, then `line` is logged.
Completion complete_parent(std::string_view tag, std::string_view not_recorded, const std::string& parent, json answer,
                           std::int32_t code, LogLine line = {}) {
  Completion done = Completion::complete(std::move(answer), code, tag, std::move(line));
  done.request = parent;
  done.log_target = kLogTarget;
  done.not_recorded = not_recorded;
  done.remove_record = true;
  return done;
}

json error_answer(std::string_view rpc_id, std::int64_t code, std::string message) {
  return {{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", rpc_id}, {"jsonrpc", "2.0"}};
}

// "gi" as a non-zero integer with an optional sign.
bool gi_object(const std::optional<std::string>& gi) {
  if (!gi) return false;
  const auto value = core::parse_int_or_none<std::int64_t>(*gi);
  return value && *value != 0;
}

}  // namespace

bool is_edge_child_job(const AgentReply& in) {
  return in.job && in.job->parent && in.job->service_id == kEdgeServiceId;
}

bool is_edge_create_job(const AgentReply& in) {
  return in.job && in.job->service_id == kEdgeServiceId && in.job->internal == domain::edge::kEdgeJobContext;
}

boost::asio::awaitable<Completion> relay_edge_start_stop_reply(const AgentReply& in) {
  const stores::JobRecord& job = *in.job;
  const std::string method = in.vi->method;
  auto counted = co_await count_vi_reply(in);
  if (!counted) co_return Completion::fail(std::move(counted.error()));
  if (!counted->completes()) co_return Completion::leave({});

  const std::string& parent = *job.parent;
  const bool failed = counted->failed_reply.has_value();
  const std::int32_t code =
      failed ? 10 : static_cast<std::int32_t>(static_cast<std::uint32_t>(agent_result_code(in.body)));
  const json data = failed ? json{{"message", method + " failed"}} : json::object();
  const json answer = {{"id", parent}, {"jsonrpc", "2.0"}, {"result", {{"code", code}, {"data", data}}}};
  NLOG_INFO(kLogTarget, "VI_REPLY_EDGE_START_STOP: relay → parent={} method={} code={}", parent, method, code);
  co_return complete_parent("VI_REPLY_EDGE_START_STOP",
                            "VI_REPLY_EDGE_START_STOP: failed to complete parent api_request: {}", parent, answer, code);
}

boost::asio::awaitable<Completion> relay_edge_create_reply(const AgentReply& in) {
  const stores::JobRecord& job = *in.job;
  auto counted = co_await count_vi_reply(in);
  if (!counted) co_return Completion::fail(std::move(counted.error()));
  NLOG_DEBUG(kLogTarget, "VI_REPLY_EDGE_CREATE: processed={}/{}", counted->processed, counted->required);
  if (!counted->completes()) co_return Completion::leave({});
  // Without a request to answer there is nothing to register for.
  if (!job.parent) co_return internal_done(in.rpc_id);

  const std::string parent = job.parent.value_or(std::string());
  const std::string edge_id = job.edge_id.value_or(std::string());
  const std::int32_t vm_id = in.vi->vm_id.value_or(0);
  // `line`: the internal job's cleanup, when this completion is the one that removes it.
  const auto answered = [parent, edge_id, vm_id](json answer, LogLine line) {
    NLOG_INFO(kLogTarget, "VI_REPLY_EDGE_CREATE: edge_id={} vm_id={} → parent={}", edge_id, vm_id, parent);
    // The creation's outcome is journalled as 0 whatever it was.
    return complete_parent("VI_REPLY_EDGE_CREATE", "VI_REPLY_EDGE_CREATE: complete_request failed: {}", parent,
                           std::move(answer), 0, std::move(line));
  };
  if (counted->failed_reply)
    co_return answered(build_vi_reply(parent, *counted->failed_reply, true), cleanup_line(in.rpc_id));

  // The edge row first, committed before the VM's start goes out: a VM is started only for an
  // edge that exists, and a start that fails takes the row back, so the client never hears
  // "registered" for an edge without its VM.
  const edge::EdgeRegistration registration{.edge_id = edge_id,
                                            .vm_id = vm_id,
                                            .owner = job.uid.value_or(0),
                                            .vdc_id = job.vdc_id,
                                            .gi_object = gi_object(job.gi)};
  auto registered = co_await in.db.with_connection([&](db::Tx& tx) { return edge::edge_register(tx, registration); });
  if (!registered) {
    NLOG_ERROR(kLogTarget, "VI_REPLY_EDGE_CREATE: edge_register failed: {}", registered.error().text());
    co_return answered(error_answer(parent, -1, registered.error().text()), cleanup_line(in.rpc_id));
  }
  // A step the edge needs failed: the registration goes back, and the parent hears why.
  const auto taken_back = [edge_id, vm_id, parent, answered](std::string_view step, const error::DispatcherError& e,
                                                             LogLine line) {
    const std::string why = e.to_string();
    NLOG_ERROR(kLogTarget, "VI_REPLY_EDGE_CREATE: {} failed vm_id={}: {}", step, vm_id, why);
    return answered(error_answer(parent, -1, why), std::move(line))
        .writing_if_possible([edge_id, vm_id](db::Tx& tx) { return as_write(edge::edge_unregister(tx, edge_id, vm_id)); },
                             [](const db::DbError& e) {
                               NLOG_ERROR(kLogTarget, "VI_REPLY_EDGE_CREATE: edge_unregister failed: {}", e.text());
                             });
  };
  const auto start_failed = [taken_back](const error::DispatcherError& e, LogLine line) {
    return taken_back("start_svc_vm", e, std::move(line));
  };
  // The router's own queue, bound where its commands and its bootstrap answer arrive, is there
  // before its VM boots: the router's broker user may not bind it itself.
  if (auto queue = co_await in.ctx.agents.declare_edge_queue(edge_id); !queue)
    co_return taken_back("declare_edge_queue", queue.error(), cleanup_line(in.rpc_id));
  NLOG_DEBUG(kLogTarget, "Starting edge VM id=={}", vm_id);
  auto start = co_await prepare_svc_vm_command(in.ctx, "vms-start", vm_id, 3);
  if (!start) co_return start_failed(start.error(), cleanup_line(in.rpc_id));

  json data = {{"edge_id", edge_id}};
  if (job.cm_role && *job.cm_role != 0) data["vm_id"] = std::to_string(vm_id);
  json registered_answer = {{"id", parent}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", std::move(data)}}}};

  // The internal records go now; the parent is answered once the start went out, or could not.
  Completion done = internal_done(in.rpc_id);
  done.follow_ups.push_back(FollowUp{
      .vi = start->vi,
      .job = start->job,
      .command = start->command,
      .then = [start = std::move(*start), answered, start_failed, registered_answer = std::move(registered_answer)](
                  const Result<void, error::DispatcherError>& sent) -> boost::asio::awaitable<Completion> {
        co_await after_svc_vm_send(start, sent);
        if (!sent) co_return start_failed(sent.error(), {});
        co_return answered(registered_answer, {});
      }});
  co_return done;
}

}  // namespace ndd::callbacks::vm::handlers
