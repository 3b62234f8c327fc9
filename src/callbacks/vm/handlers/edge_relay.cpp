#include "callbacks/vm/handlers/edge_relay.hpp"

#include <string>

#include "callbacks/shared/completion.hpp"
#include "callbacks/vm/handlers/common.hpp"
#include "callbacks/vm/replies.hpp"
#include "core/integer.hpp"
#include "db/entities/edge/registry.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::vm::handlers {

using nlohmann::json;
using ::nivaro_observability::Level;
namespace edge = db::entities::edge;

namespace {

constexpr std::string_view kLogTarget = kEdgeRelayLogTarget;

// The internal command's records go; the parent was completed (or could not be).
Completion internal_done(Result<void, error::DispatcherError> parent) {
  Completion done;
  done.remove_job = true;
  done.remove_record = true;
  if (!parent) done.failure = std::move(parent.error());
  return done;
}

// Completes the parent request with `answer` and `code`: its journal row, and its client when one
// waits (the parent's job then goes).
boost::asio::awaitable<Result<void, error::DispatcherError>> complete_parent(const AgentReply& in,
                                                                            std::string_view tag,
                                                                            const std::string& parent,
                                                                            const json& answer, std::int32_t code) {
  auto parent_job = co_await in.ctx.stores.jobs().get(parent);
  if (!parent_job) co_return unexpected(std::move(parent_job.error()));
  const stores::JobRecord none{.rpc_id = parent};
  co_return co_await complete_request(in.ctx, kLogTarget, tag, parent, *parent_job ? **parent_job : none, answer, code);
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

bool is_edge_child_job(const ReplyRecords& records) {
  return records.job && records.job->parent && records.job->service_id == kEdgeServiceId;
}

bool is_edge_create_job(const ReplyRecords& records) {
  return records.job && records.job->service_id == kEdgeServiceId && records.job->internal == "edge";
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
  co_return internal_done(co_await complete_parent(in, "VI_REPLY_EDGE_START_STOP", parent, answer, code));
}

boost::asio::awaitable<Completion> relay_edge_create_reply(const AgentReply& in) {
  const stores::JobRecord& job = *in.job;
  auto counted = co_await count_vi_reply(in);
  if (!counted) co_return Completion::fail(std::move(counted.error()));
  NLOG_DEBUG(kLogTarget, "VI_REPLY_EDGE_CREATE: processed={}/{}", counted->processed, counted->required);
  if (!counted->completes()) co_return Completion::leave({});
  // Without a request to answer there is nothing to register for.
  if (!job.parent) co_return internal_done({});

  const std::string parent = job.parent.value_or(std::string());
  const std::string edge_id = job.edge_id.value_or(std::string());
  const std::int32_t vm_id = in.vi->vm_id.value_or(0);
  db::PgPool pool = in.ctx.services.postgres;
  json answer;
  if (counted->failed_reply) {
    answer = build_vi_reply(parent, *counted->failed_reply, true);
  } else {
    // The edge row first: a VM is started only for an edge that exists, and a start that fails
    // takes the row back, so the client never hears "registered" for an edge without its VM.
    const edge::EdgeRegistration registration{.edge_id = edge_id,
                                              .vm_id = vm_id,
                                              .owner = job.uid.value_or(0),
                                              .vdc_id = job.vdc_id,
                                              .gi_object = gi_object(job.gi)};
    auto registered = co_await pool.with_connection(
        [&](db::Tx& tx) { return edge::edge_register(tx, registration); });
    if (!registered) {
      NLOG_ERROR(kLogTarget, "VI_REPLY_EDGE_CREATE: edge_register failed: {}", registered.error().text());
      answer = error_answer(parent, -1, registered.error().text());
    } else {
      NLOG_DEBUG(kLogTarget, "Starting edge VM id=={}", vm_id);
      Result<void, error::DispatcherError> started =
          in.ctx.start_service_vm
              ? co_await in.ctx.start_service_vm(vm_id)
              : Result<void, error::DispatcherError>(
                    unexpected(error::DispatcherError::InternalError("service VM start not available")));
      if (!started) {
        const std::string why = started.error().to_string();
        NLOG_ERROR(kLogTarget, "VI_REPLY_EDGE_CREATE: start_svc_vm failed vm_id={}: {}", vm_id, why);
        auto unregistered = co_await pool.with_connection(
            [&](db::Tx& tx) { return edge::edge_unregister(tx, edge_id, vm_id); });
        if (!unregistered)
          NLOG_ERROR(kLogTarget, "VI_REPLY_EDGE_CREATE: edge_unregister failed: {}", unregistered.error().text());
        answer = error_answer(parent, -1, why);
      } else {
        json data = {{"edge_id", edge_id}};
        if (job.cm_role && *job.cm_role != 0) data["vm_id"] = std::to_string(vm_id);
        answer = {{"id", parent}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", std::move(data)}}}};
      }
    }
  }
  NLOG_INFO(kLogTarget, "VI_REPLY_EDGE_CREATE: edge_id={} vm_id={} → parent={}", edge_id, vm_id, parent);
  // The creation's outcome is journalled as 0 whatever it was.
  co_return internal_done(co_await complete_parent(in, "VI_REPLY_EDGE_CREATE", parent, answer, 0));
}

}  // namespace ndd::callbacks::vm::handlers
