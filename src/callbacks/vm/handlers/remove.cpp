#include "callbacks/vm/handlers/remove.hpp"

#include <fmt/format.h>

#include "callbacks/shared/edge_finalize.hpp"
#include "callbacks/vm/handlers/common.hpp"
#include "callbacks/vm/replies.hpp"
#include "config/config.hpp"
#include "core/integer.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/deletion.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/removal.hpp"
#include "db/entities/vm/status.hpp"
#include "db/pool.hpp"
#include "domain/edge/removal_context.hpp"
#include "domain/vm/liveness.hpp"
#include "domain/vm/reverts.hpp"
#include "error/vm.hpp"
#include "frame/agent_call.hpp"
#include "frame/agent_port.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/storage.hpp"
#include "stores/request_stores.hpp"

namespace ndd::callbacks::vm::handlers {

using error::DispatcherError;
using nlohmann::json;
using ::nivaro_observability::Level;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::int64_t kOrphanCode = -449;
constexpr std::int64_t kRemoteRunningCode = -453;
constexpr std::int32_t kPoolMapCode = -229;

// An edge router VM's outcome answers its edge's request.
Completion finish(const AgentReply& in, json answer, std::int32_t code, LogLine line = {}) {
  Completion done = Completion::complete(std::move(answer), code, kRemoveTag, std::move(line));
  done.journal = is_client_job(*in.job);
  done.remove_record = true;
  return answering_edge_parent(std::move(done), *in.job);
}

json error_answer(const std::string& rpc_id, std::int64_t code, std::string_view message) {
  return {{"error", {{"code", code}, {"message", message}}}, {"id", rpc_id}, {"jsonrpc", "2.0"}};
}

// The VM agent removed the VM: the storage agent of the node serving its pool removes its datasets.
boost::asio::awaitable<Completion> relay_to_storage(const AgentReply& in) {
  const std::int32_t record_vm = in.vi->vm_id.value_or(0);
  NLOG_DEBUG(kRemoveLogTarget, "Initiating VM id=={} removal at storage ctrl", params_vm_id(*in.vi));
  auto map =
      co_await in.db.with_connection([](db::Tx& tx) { return db::entities::storage::fetch_pool_current_nodes(tx); });
  if (!map)
    co_return Completion::fail(DispatcherError::DatabaseError(fmt::format("pool_map_by_guid failed: {}", map.error().text())));
  const std::string guid = in.vi->pool_guid.value_or("");
  if (auto it = map->find(guid); it != map->end()) {
    const std::int32_t node = it->second;
    json request = build_storage_remove_request(in.rpc_id, *in.vi);
    const std::string pool_name = request["params"]["pool_name"].get<std::string>();
    auto message = publish::build_storage_command(in.ctx.config, node, in.rpc_id, request);
    if (!message) co_return Completion::fail(std::move(message.error()));
    // Both records stay for the storage agent's reply, which answers the client; a command that
    // could not go out leaves them to the time-out.
    Completion done = Completion::leave({});
    done.follow_ups.push_back(FollowUp{
        .command = std::make_shared<const frame::AgentCommand>(
            frame::AgentCommand{.pool = frame::AgentPool::Storage, .message = *message, .texts = publish::kStorageTexts}),
        .then = [sent_command = *message, node, request, rpc_id = in.rpc_id, vm = params_vm_id(*in.vi),
                 pool_name](const Result<void, DispatcherError>& sent) -> boost::asio::awaitable<Completion> {
          if (!sent) co_return Completion::fail(sent.error());
          publish::log_storage_command(sent_command, node, rpc_id, request);
          co_return Completion::leave(
              {Level::Info, kRemoveLogTarget,
               fmt::format("VI_REPLY_VMS_REMOVE: relayed to storage node_id={} vm_id={} pool_name={}", node, vm,
                           pool_name)});
        }});
    co_return done;
  }
  NLOG_ERROR(kRemoveLogTarget, "VI_REPLY_VMS_REMOVE: pool_guid={} not found in pool_map", guid);
  co_return rolling_back(finish(in, error_answer(in.rpc_id, kPoolMapCode, "Can't get pool map by guid"), kPoolMapCode),
                         *in.job, *in.vi, record_vm);
}

using Probed = Result<domain::vm::LivenessProbeReport, DispatcherError>;

// Why the VM may not be deleted as an orphan whatever the agents say; none when it may: it is not
// bound to a node and this request holds its lock.
boost::asio::awaitable<std::optional<std::string>> binding_refusal(const AgentReply& in, std::int32_t vm_id) {
  auto state = co_await in.db.with_connection([&](db::Tx& tx) { return vmdb::fetch_vm_wanted_state(tx, vm_id); });
  if (!state) co_return fmt::format("its state could not be read: {}", state.error().text());
  if (*state && (*state)->rhost) co_return fmt::format("it is bound to node={}", *(*state)->rhost);
  if (!in.job->vm_locked) co_return std::string("this request does not hold its lock");
  co_return std::nullopt;
}

// Why the probe does not confirm the VM as an orphan; none when every node's agent said it does
// not run it.
std::optional<std::string> liveness_refusal(const Probed& probed, std::int32_t vm_id) {
  if (!probed) return fmt::format("liveness probe failed: {}", probed.error().to_string());
  const auto verdict = domain::vm::liveness_verdict(*probed, vm_id, std::nullopt);
  switch (verdict.kind) {
    case domain::vm::LivenessVerdict::Kind::NotRunning: return std::nullopt;
    case domain::vm::LivenessVerdict::Kind::AliveOn:
    case domain::vm::LivenessVerdict::Kind::AliveOnTarget:
      return fmt::format("it is alive on node={}", verdict.node);
    case domain::vm::LivenessVerdict::Kind::Undetermined: break;
  }
  return fmt::format("its liveness is undetermined; {}", domain::vm::liveness_probe_summary(*probed));
}

Completion refused_as_orphan(const AgentReply& in, std::int32_t vm_id, const std::string& why) {
  NLOG_WARN(kRemoveLogTarget, "VI_REPLY_VMS_REMOVE: VM id={} not confirmed as orphan ({}), delete refused", vm_id, why);
  return rolling_back(finish(in, build_vi_reply(in.rpc_id, in.body, true), 3), *in.job, *in.vi, vm_id);
}

// Once the probe is over, the request's records read again: the VM is deleted when it is still
// unbound and this request's, and no agent runs it.
boost::asio::awaitable<Completion> confirm_orphan(const AgentReply& in, std::int32_t vm_id, Probed probed) {
  std::optional<std::string> refused = co_await binding_refusal(in, vm_id);
  if (!refused) refused = liveness_refusal(probed, vm_id);
  if (refused) co_return refused_as_orphan(in, vm_id, *refused);
  NLOG_WARN(kRemoveLogTarget, "VI_REPLY_VMS_REMOVE: VM id={} is orphan (not on node), removing from DB", vm_id);
  json answer = {{"id", in.rpc_id},
                 {"jsonrpc", "2.0"},
                 {"result", {{"code", 1}, {"data", {{"message", fmt::format("vm id=={} has been removed as orphan", vm_id)}}}}}};
  // The removed status and the deletion go together, with the outcome: a VM that stays is never
  // shown removed.
  Completion removed = finish(in, std::move(answer), 1)
                           .writing(
                               [vm_id](db::Tx& tx) -> Result<void, db::DbError> {
                                 if (auto status = vmdb::update_vm_status(tx, vm_id, 8, 33); !status) {
                                   NLOG_ERROR(kRemoveLogTarget, "VI_REPLY_VMS_REMOVE: update_vm_status failed: {}",
                                              status.error().text());
                                   return unexpected(std::move(status.error()));
                                 }
                                 return vmdb::delete_vm(tx, vm_id);
                               },
                               [&in, vm_id](const db::DbError& e) {
                                 NLOG_ERROR(kRemoveLogTarget, "VI_REPLY_VMS_REMOVE: delete_vm failed for orphan: {}",
                                            e.text());
                                 const auto failed = DispatcherError(error::VmError::RemoveDbError(e.text()))
                                                         .to_jsonrpc_response(std::nullopt);
                                 return rolling_back(
                                     finish(in, error_answer(in.rpc_id, failed.code, failed.message.value_or("")),
                                            failed.code),
                                     *in.job, *in.vi, vm_id);
                               });
  co_return finalizing_edge_remove(std::move(removed), in.ctx, *in.job);
}

// The agent does not know the VM: deleted from the database once that is confirmed. The probe
// waits for every node's agent, whose answers come on this reply's own queue: it runs once this
// delivery is over, as the request's own task.
boost::asio::awaitable<Completion> remove_orphan(const AgentReply& in, std::int32_t vm_id) {
  if (auto refused = co_await binding_refusal(in, vm_id)) co_return refused_as_orphan(in, vm_id, *refused);
  co_return Completion::resuming(
      [port = in.ctx.agents.port<domain::vm::LivenessPort>(), rpc_id = in.rpc_id,
       vm_id]() -> boost::asio::awaitable<Resumption> {
        Probed probed = co_await domain::vm::probe_vm_liveness(port, rpc_id);
        co_return [probed = std::move(probed), vm_id](const AgentReply& in) { return confirm_orphan(in, vm_id, probed); };
      });
}

}  // namespace

json build_storage_remove_request(const std::string& rpc_id, const stores::ViRecord& record) {
  json params = record.params && record.params->is_object() ? *record.params : json::object();
  params["pool_name"] = record.pool_name.value_or("");
  return {{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "vms-remove"}, {"params", std::move(params)}};
}

std::int32_t params_vm_id(const stores::ViRecord& record) {
  if (!record.params || !record.params->is_object()) return 0;
  const json* id = json_at(*record.params, {"id"});
  if (!id) id = json_at(*record.params, {"vm_id"});
  if (!id) return 0;
  const auto value = core::json_integer<std::int64_t>(*id);
  return value ? static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value))) : 0;
}

Completion rolling_back(Completion done, const stores::JobRecord& job, const stores::ViRecord& record,
                        std::int32_t vm_id) {
  if (vm_id < vmdb::kFirstUserVmId) return done;
  // Only a lock this request took; a failed unlock does not keep the status from going back.
  if (job.vm_locked)
    done = std::move(done).writing_if_possible([vm_id](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); },
                                               [](const db::DbError&) {});
  if (auto revert = domain::vm::speculative_admin_status_revert(domain::edge::removal_admin_context(job, record),
                                                                kRemoveTag, vm_id, vmdb::kStatusRemoving))
    done = std::move(done).writing_if_possible(std::move(*revert), [](const db::DbError&) {});
  return done;
}

boost::asio::awaitable<Completion> handle_vms_remove_reply(const AgentReply& in) {
  if (!has_error_member(in.body)) co_return co_await relay_to_storage(in);
  const std::int32_t record_vm = in.vi->vm_id.value_or(0);
  const std::int64_t code = agent_error_code(in.body);
  json agent_error = build_vi_reply(in.rpc_id, in.body, true);
  if (code == kRemoteRunningCode) {
    NLOG_WARN(kRemoveLogTarget, "VI_REPLY_VMS_REMOVE: VM id={} is remote-running, delete rejected", record_vm);
    co_return rolling_back(finish(in, std::move(agent_error), 3), *in.job, *in.vi, record_vm);
  }
  if (code == kOrphanCode) {
    if (record_vm < vmdb::kFirstUserVmId) {
      NLOG_WARN(kRemoveLogTarget, "VI_REPLY_VMS_REMOVE: orphan code for service VM id={}, delete skipped", record_vm);
      co_return finish(in, std::move(agent_error), 1);
    }
    co_return co_await remove_orphan(in, record_vm);
  }
  co_return rolling_back(finish(in, std::move(agent_error), 3), *in.job, *in.vi, record_vm);
}

}  // namespace ndd::callbacks::vm::handlers
