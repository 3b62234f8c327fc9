/*
 * Answers a configuration check from the cache, or sends the read-out command to the VM's node and
 * leaves the answer to the agent's reply. The VM row and the caller's grants are settled first;
 * then come the wanted state, the cached outcome, the node and its known capability, and last the
 * relay. One request id ties together the span, the audit context, both pending records and the
 * agent's message. The exits for a stopped VM, a cache hit, an unsupported node and a failed
 * publish each write an outcome line and a security event.
 */
#include "methods/vm/vm_check_configuration.hpp"

#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "config/config.hpp"
#include "core/security/security_event.hpp"
#include "db/entities/vm/config_check.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "domain/vm/config_check.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/vm_targets.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_observability/span.hpp"
#include "publish/message.hpp"
#include "publish/vm.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"
#include "stores/vm_check_cache.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
using nivaro_observability::Level;
using nivaro_observability::Span;
using nlohmann::json;
using SecurityEventType = core::security::SecurityEventType;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_check_configuration";
constexpr std::string_view kAgentMethod = "vms-configuration";
constexpr std::string_view kOutcome = "vm-check-configuration outcome";
// Compared with admin_status, the state wanted for the VM, and not with a state observed on the
// node.
constexpr std::int32_t kRunning = 3;

// Uses the steady clock, so a change of the system time cannot make a duration negative. Parts of
// a millisecond are cut off: 1.9 ms is logged as 1.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

// Uses the wall clock, unlike elapsed_ms, because the cached reply needs a point in time and not a
// duration.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::string> VmCheckConfigurationParams::validate() const {
  if (vm_id < 1) return params::range_failure("vm_id", 1, vm_id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> vm_check_configuration(frame::RouteContext& ctx,
                                                                        VmCheckConfigurationParams p) {
  const auto started = std::chrono::steady_clock::now();
  const std::string rpc_id = ctx.request.id.to_string();
  const Span span = Span::child_of(Span::current(), "vm_check_configuration",
                                   {{"rpc_id", rpc_id}, {"vm_id", std::int64_t{p.vm_id}}});
  NLOG_DEBUG_IN(span, kLogTarget, "uid={}", ctx.caller.uid);

  // The VM, then the caller's scope: nothing is audited before the VM is known to be his.
  auto found = co_await frame::method_tx(
      ctx.db, frame::text_as<&DispatcherError::DatabaseError>,
      [vm_id = p.vm_id](db::Tx& tx) { return vmdb::fetch_vm_check_config_row(tx, vm_id); }, frame::TxMode::Connection);
  // There are two layers to test: the outer one is a database failure, the inner one an absent
  // row. Only after both may the row be moved out.
  if (!found) co_return unexpected(std::move(found.error()));
  if (!*found) co_return unexpected(VmError::CheckConfigVmNotFound(p.vm_id));
  vmdb::VmCheckConfigRow vm = std::move(**found);
  if (!power::grants_allow_vdc(ctx.grants, vm.vdc)) co_return unexpected(DispatcherError(error::AccessDenied{}));

  // Built once from the row and the caller, then shared by all the events below, so that they
  // agree on the VM's name, host and request id.
  const domain::vm::VmCheckAuditContext audit = domain::vm::build_vm_check_audit_context(ctx.caller, ctx.grants, ctx.message_context,
                                                                 vm.vm_name, vm.hypervisor_hostname, rpc_id);
  security_log::SecurityLog* const log = ctx.security_log();

  // Tested before the cache is read, so a VM that has been stopped since its last check is refused
  // and not answered from the earlier outcome.
  if (vm.admin_status != kRunning) {
    NLOG_WITH_IN(span, Level::Info, kLogTarget,
                 ({{"result", std::string("vm_not_running")},
                   {"stage", std::string("handler")},
                   {"elapsed_ms", elapsed_ms(started)},
                   {"vm_id", std::int64_t{p.vm_id}},
                   {"from_cache", false}}),
                 "{}", kOutcome);
    domain::vm::emit_vm_config_check_event(log, audit, SecurityEventType::IntegrityVmConfigReadSkipped, p.vm_id,
                               {.error_code = VmError::CheckConfigVmNotRunning(p.vm_id).code(),
                                .note = "vm_not_running"});
    co_return unexpected(VmError::CheckConfigVmNotRunning(p.vm_id));
  }

  const auto caches = ctx.port<domain::vm::ConfigCheckCaches>();
  auto results = caches.results();
  if (!results) co_return unexpected(std::move(results.error()));
  // The key is the VM id alone, without the caller. That is sound only because the grants were
  // checked above; moving this lookup before that check would show outcomes across vDCs. A hit
  // also needs no node lookup and creates no pending record.
  if (const auto cached = (*results)->check_result_cache_get(p.vm_id)) {
    NLOG_WITH_IN(span, Level::Info, kLogTarget,
                 ({{"result", std::string("success")},
                   {"stage", std::string("handler")},
                   {"elapsed_ms", elapsed_ms(started)},
                   {"vm_id", std::int64_t{p.vm_id}},
                   {"from_cache", true},
                   {"status", cached->status},
                   {"mismatch_count", std::uint64_t{cached->mismatch_count}},
                   {"key_count", cached->key_count},
                   {"actual_hash", cached->actual_hash}}),
                 "{}", kOutcome);
    domain::vm::emit_vm_config_check_event(log, audit, SecurityEventType::IntegrityVmConfigRead, p.vm_id,
                               {.key_count = cached->key_count,
                                .mismatch_count = cached->mismatch_count,
                                .actual_hash = cached->actual_hash,
                                .from_cache = true});
    co_return domain::vm::build_cached_check_reply(*cached, unix_now());
  }

  // The node has to be known before the capability test, since that memory is kept by node: one
  // entry refuses the check for every VM resolved to the node.
  auto node = co_await ctx.port<VmTargets>().pool_node(vm.rhost, vm.pool_name);
  if (!node) co_return unexpected(std::move(node.error()));
  auto unsupported = caches.unsupported_nodes();
  if (!unsupported) co_return unexpected(std::move(unsupported.error()));
  if ((*unsupported)->is_check_unsupported(*node)) {
    NLOG_WITH_IN(span, Level::Info, kLogTarget,
                 ({{"result", std::string("feature_not_supported_cached")},
                   {"stage", std::string("handler")},
                   {"elapsed_ms", elapsed_ms(started)},
                   {"vm_id", std::int64_t{p.vm_id}},
                   {"node_id", std::int64_t{*node}},
                   {"from_cache", false}}),
                 "{}", kOutcome);
    // cached_capability marks a refusal that comes from memory, with no command sent for this
    // request.
    domain::vm::emit_vm_config_check_event(log, audit, SecurityEventType::IntegrityVmConfigReadFailed, p.vm_id,
                               {.error_code = VmError::CheckConfigFeatureNotSupported().code(),
                                .note = "cached_feature_not_supported",
                                .cached_capability = true});
    co_return unexpected(VmError::CheckConfigFeatureNotSupported());
  }

  // The nested braces build an object, not an array: VM 5 in pool "tank" gives {"item": {"id": 5,
  // "pool_name": "tank"}}.
  json params = {{"item", {{"id", p.vm_id}, {"pool_name", vm.pool_name}}}};
  auto message = publish::vi_node_message(ctx.config(), *node, rpc_id,
                                          publish::agent_request_body(rpc_id, kAgentMethod, std::move(params)));
  // The message is built before the records are handed over, so a failure here leaves nothing to
  // take back.
  if (!message) co_return unexpected(std::move(message.error()));
  // One command goes to one node, so this record and the job record below both expect a single
  // job. They share rpc_id, and the chosen node is kept in params.
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = std::string(ctx.method()),
                      .vm_id = p.vm_id,
                      .params = json{{"node_id", *node}},
                      .jobs_required = 1,
                      .pool_guid = vm.pool_guid,
                      .pool_name = vm.pool_name};
  // The job holds what concerns the client: where to reply, whether it waits, and its uid. A
  // request without reply_to is stored with an empty string.
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(ctx.method()),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = 1,
                        .uid = ctx.caller.uid};
  // A store or publish failure removes both records again: nothing is left for the time-out to
  // answer a second time.
  auto sent = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                 frame::AgentCommand{frame::AgentPool::Vm, std::move(*message)});
  if (!sent) {
    // Only a publish failure is reported as an unavailable node. An error of another kind, such as
    // one from the stores, keeps its own code and goes back without an outcome line.
    if (sent.error().kind() != DispatcherError::Kind::AmqpError) co_return unexpected(std::move(sent.error()));
    NLOG_WITH_IN(span, Level::Info, kLogTarget,
                 ({{"result", std::string("node_unavailable")},
                   {"stage", std::string("handler")},
                   {"elapsed_ms", elapsed_ms(started)},
                   {"vm_id", std::int64_t{p.vm_id}},
                   {"node_id", std::int64_t{*node}},
                   {"from_cache", false},
                   {"error", sent.error().to_string()}}),
                 "{}", kOutcome);
    domain::vm::emit_vm_config_check_event(log, audit, SecurityEventType::IntegrityVmConfigReadFailed, p.vm_id,
                               {.error_code = VmError::CheckConfigNodeUnavailable().code(),
                                .note = "node_unavailable"});
    co_return unexpected(VmError::CheckConfigNodeUnavailable());
  }
  // Success here means that the command was relayed, not that the configuration matched.
  co_return sent;
}

const frame::RouteRow kVmCheckConfigurationRoute = frame::route<&vm_check_configuration>("vm-check-configuration", kLogTarget);

}  // namespace ndd::methods::vm
