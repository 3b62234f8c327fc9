/*
 * Turns the replies to a power command into the client's answer and into the database changes that
 * must go with it. handle_start_stop_reply counts and judges them, and on a failure the class of
 * the agent's error code selects convergence, a restored node binding or compensation. Wanted
 * state and observed status are kept apart: compensation repairs the first through changes
 * attached to the Completion, while convergence writes the second in a transaction of its own. The
 * convergence of a stop may probe other nodes, so it runs as a background task when there is a
 * task group and on the consumer without a probe otherwise.
 */
#include "callbacks/vm/handlers/start_stop.hpp"

#include <vector>

#include "domain/vm/reverts.hpp"
#include "callbacks/vm/handlers/common.hpp"
#include "callbacks/vm/replies.hpp"
#include "core/runtime/task_group.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/status.hpp"
#include "frame/agent_call.hpp"
#include "road/recovery_pass.hpp"
#include "domain/vm/liveness.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/log_body.hpp"
#include "frame/agent_port.hpp"
#include "stores/request_stores.hpp"
#include "stores/contexts/vm.hpp"

namespace ndd::callbacks::vm::handlers {

using nlohmann::json;
using ::nivaro_observability::Level;
namespace vm = db::entities::vm;

namespace {

constexpr std::string_view kTag = "VI_REPLY_START_STOP";
constexpr std::string_view kLivenessTag = "VM_LIVENESS";
constexpr std::string_view kLogTarget = kStartStopLogTarget;

// Observed statuses a convergence may overwrite: starting, stopping, running.
const std::vector<std::int32_t> kConvergible{5, 6, 3};

std::string opt_text(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : std::string(); }

// A wake-up's failed start is retried by a new recovery pass while its budget lasts.
boost::asio::awaitable<void> retry_wakeup_start(const ReplyAreaContext& ctx, std::int32_t vm_id, std::int64_t code) {
  // The failure is recorded before the budget is tested, so the attempt number includes this one.
  // With a maximum of 3, for example, a count of 2 asks for another pass, 3 logs the exhaustion,
  // and 4 does nothing, which keeps the warning from repeating. A successful start clears the
  // count.
  const std::uint32_t attempt = ctx.stores.recovery_retry().record_attempt(vm_id);
  if (attempt < stores::RecoveryRetry::kMaxAttempts) {
    NLOG_WITH(Level::Info, kLogTarget,
              ({{"vm_id", std::int64_t{vm_id}},
                {"attempt", std::uint64_t{attempt}},
                {"max", std::uint64_t{stores::RecoveryRetry::kMaxAttempts}},
                {"exit_code", code}}),
              "RECOVERY: raw start reply, retrying via a new pass");
    // Without a recovery service the attempt still counts against the budget, but no pass is
    // requested.
    if (ctx.recovery) co_await ctx.recovery->request_recovery_pass("start_retry");
  } else if (attempt == stores::RecoveryRetry::kMaxAttempts) {
    NLOG_WITH(Level::Warn, kLogTarget, ({{"vm_id", std::int64_t{vm_id}}, {"attempts", std::uint64_t{attempt}}}),
              "RECOVERY: start retry budget exhausted, wanted preserved");
  }
}

// The port lives in this frame for as long as the convergence it is lent to.
boost::asio::awaitable<void> converge_probed(db::PgPool pool, domain::vm::LivenessPort probe, std::int32_t vm_id,
                                             std::string method, std::int32_t target_status, std::int64_t code,
                                             std::string rpc_id) {
  // Everything arrives by value, because the handler that spawned the task may have returned
  // before this line runs.
  co_await converge_observed_status(std::move(pool), &probe, vm_id, std::move(method), target_status, code,
                                    std::move(rpc_id));
}

}  // namespace

// A code has a meaning only together with its method: -457 converges a start, but the same code on
// a stop is a rollback. Codes not listed for a known method also fall to the rollback.
std::int32_t classify_start_stop_error(std::string_view method, std::int64_t code) {
  if (method == "vms-start" || method == "vms-restart") return code == -457 ? kConvergedStart
                                                               : code == -459 ? kRemoteRunning
                                                                              : kRollback;
  if (method == "vms-stop") return code == -450 ? kConvergedStop : kRollback;
  if (method == "vms-remove") return code == -449 ? kOrphan : code == -453 ? kRemoteRunning : kRollback;
  return kNotSpeculative;
}

// The order of the tests matters, because a converged reply still carries the agent's error
// member. A "vms-stop" refused with -450 therefore has to be caught by the first test to become a
// result with code 1 and empty data.
json build_start_stop_reply(std::string_view rpc_id, std::string_view method, const json& reply, bool is_error,
                            bool report_node, std::optional<std::int32_t> node_id, bool convergence) {
  auto result = [&](std::int64_t code, json data) {
    return json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", code}, {"data", std::move(data)}}}};
  };
  if (is_error && convergence) return result(1, json::object());
  if (is_error && has_error_member(reply)) return build_vi_reply(rpc_id, reply, true);
  // Also catches a failed reply with no error member, which passed the test above: a malformed
  // reply to "vms-start" ends here with -111.
  if (!reply.is_object() || !reply.contains("result"))
    return {{"error",
             {{"code", method == "vms-stop" ? -112 : -111},
              {"message", "Neither result->code nor error->code exists in reply"}}},
            {"id", rpc_id},
            {"jsonrpc", "2.0"}};
  json data = json::object();
  if (method == "vms-start" && report_node && node_id) data["node_id"] = *node_id;
  return result(agent_result_code(reply), std::move(data));
}

// Owns its pool and strings so that it can outlive the request, but only borrows the probe, which
// must stay alive until this coroutine ends.
boost::asio::awaitable<void> converge_observed_status(db::PgPool pool, const domain::vm::LivenessPort* probe,
                                                      std::int32_t vm_id, std::string method,
                                                      std::int32_t target_status, std::int64_t code,
                                                      std::string rpc_id) {
  // Only a stop is probed, since the agent's "not running" speaks for its own node alone and the
  // VM may be alive on another.
  if (probe != nullptr && method == "vms-stop") {
    auto report = co_await domain::vm::probe_vm_liveness(*probe, std::move(rpc_id));
    if (!report) {
      // Falls through to the write below: a probe that failed proves nothing about the VM, so the
      // agent's word is taken.
      NLOG_WARN(kLogTarget, "{}: convergence probe failed for vm_id={} ({}), observed status written as before",
                kLivenessTag, vm_id, report.error().to_string());
    } else if (auto alive = report->alive.find(vm_id); alive != report->alive.end()) {
      NLOG_WITH(Level::Warn, kLogTarget,
                ({{"vm_id", std::int64_t{vm_id}},
                  {"code", code},
                  {"method", method},
                  {"alive_node", std::int64_t{alive->second}}}),
                "VI_REPLY_START_STOP: agent reports the VM is not running here, but it is alive on another node — "
                "observed status left as is");
      // Leaving here keeps a VM that is alive elsewhere from being recorded as stopped.
      co_return;
    }
  }
  // The expected statuses are checked as part of the write, because the row may have changed while
  // the probe was waiting. An observed status of 6 becomes the target with progress 100, whereas
  // one outside 5, 6 and 3 is left alone.
  auto moved = co_await pool.tx(
      [&](db::Tx& tx) { return vm::transition_vm_status(tx, vm_id, target_status, 100, kConvergible); });
  if (!moved) {
    // Two layers are told apart: no outer value means the database failed, while an inner false
    // means the row no longer held a convergible status, which is normal and only logged at debug
    // level.
    NLOG_ERROR(kLogTarget, "VI_REPLY_START_STOP: update_vm_status(convergence) failed vm_id={}: {}", vm_id,
               moved.error().text());
  } else if (!*moved) {
    NLOG_WITH(Level::Debug, kLogTarget, ({{"vm_id", std::int64_t{vm_id}}, {"method", method}}),
              "VI_REPLY_START_STOP: convergence write skipped, observed status moved on");
  }
}

// Takes its strings by value, so a caller told false still has its own copies to run the
// convergence itself.
bool spawn_status_convergence(const ReplyAreaContext& ctx, std::int32_t vm_id, std::string method,
                              std::int32_t target_status, std::int64_t code, std::string rpc_id) {
  if (!ctx.tasks) return false;
  // The port is created for this task and moved into its frame, so the probe does not depend on
  // the request's lifetime. The group may still refuse the task, and its answer is passed on as it
  // is.
  return ctx.tasks->spawn("status convergence", converge_probed(ctx.postgres, ctx.agents.port<domain::vm::LivenessPort>(), vm_id,
                                                                std::move(method), target_status, code,
                                                                std::move(rpc_id)));
}

// Tries the sources of the old state from the most to the least exact: the job's saved context,
// then what can be inferred from the method. Nothing is written here; each repair is attached to
// the completion that is returned.
boost::asio::awaitable<Completion> compensating_start_stop(Completion done, const ReplyAreaContext& ctx,
                                                           std::optional<std::int32_t> node_id, std::string_view method,
                                                           std::int64_t code, const std::optional<std::string>& internal,
                                                           std::int32_t vm_id) {
  // The wanted status the method wrote before sending its command, later used as the expected
  // value of the revert. Zero means the method wrote none, so there is nothing to put back.
  const std::int32_t speculative = vm::method_admin_status_code(method);
  if (speculative == 0) {
    NLOG_DEBUG(kLogTarget, "VI_REPLY_START_STOP: compensate_start_stop: method={} not in speculative table, nothing to "
                        "compensate",
               method);
    co_return done;
  }
  // A saved context settles the matter even when no revert comes out of it. Falling on to the
  // guesses below could overwrite a state the context describes exactly.
  if (stores::contexts::parse_prev_admin_status_context(internal)) {
    if (auto revert = domain::vm::speculative_admin_status_revert(internal, kTag, vm_id, speculative))
      done = std::move(done).writing_if_possible(std::move(*revert), [](const db::DbError&) {});
    co_return done;
  }
  if (method == "vms-start") {
    // Leaves the node binding as it is and returns before the wake-up retry, so a start refused
    // with -451 uses up none of the retry budget.
    if (code == -451) {
      NLOG_DEBUG(kLogTarget, "VI_REPLY_START_STOP: compensate_start_stop: vms-start rejected ({}) vm_id={}", code, vm_id);
      co_return done;
    }
    // Only while the start's wanted status holds: a stop asked for meanwhile keeps its binding.
    done = std::move(done).writing_if_possible(
        [vm_id](db::Tx& tx) { return as_write(vm::clear_vm_rhost(tx, vm_id, vm::kStatusRunning)); },
        [vm_id](const db::DbError& e) {
          NLOG_ERROR(kLogTarget, "VI_REPLY_START_STOP: compensate_start_stop: clear_vm_rhost failed vm_id={}: {}", vm_id,
                     e.text());
        });
    // The same field holds either a saved context or this plain marker. The marker is reached only
    // because the field did not parse as a context above.
    if (internal && *internal == "wakeup") co_await retry_wakeup_start(ctx, vm_id, code);
    co_return done;
  }
  // A stop or restart without saved context: wanted running again, on the node it was sent to,
  // only while the row still holds what the method wrote.
  const std::string name(method);
  // The closures run after this coroutine has ended, so they hold the method as an owned string
  // and not as the view that was passed in.
  co_return std::move(done).writing_if_possible(
      [vm_id, node_id, speculative, name](db::Tx& tx) -> Result<void, db::DbError> {
        // The last argument lists the only wanted status that may be replaced. If another request
        // has changed it since, the claim returns false and the newer wish stays.
        auto restored = vm::claim_vm_wanted_state(tx, vm_id, vm::kStatusRunning, node_id, node_id, {speculative});
        if (!restored) return unexpected(std::move(restored.error()));
        if (!*restored)
          NLOG_DEBUG(kLogTarget, "VI_REPLY_START_STOP: compensate_start_stop: wanted state already changed, left as is "
                              "method={} vm_id={}",
                     name, vm_id);
        // Reached after a lost claim too, since a row that moved on is no error and must not be
        // reported as a failed revert.
        return {};
      },
      [vm_id, name](const db::DbError& e) {
        NLOG_ERROR(kLogTarget, "VI_REPLY_START_STOP: compensate_start_stop: revert failed method={} vm_id={}: {}", name,
                   vm_id, e.text());
      });
}

// Expects job and record to be set, as both are dereferenced at once. The steps run in a fixed
// order: count, judge, build the answer, then attach the repairs, so the answer does not depend on
// how a repair turns out.
boost::asio::awaitable<Completion> handle_start_stop_reply(const AgentReply& in) {
  const stores::JobRecord& job = *in.job;
  const stores::ViRecord& record = *in.vi;
  const std::string method = record.method;

  auto counted = co_await count_vi_reply(in);
  if (!counted) co_return Completion::fail(std::move(counted.error()));
  NLOG_DEBUG(kLogTarget, "VI_REPLY_START_STOP: processed={}/{} method={}", counted->processed, counted->required,
             method);
  // Earlier replies of a command with several only raise the count; no answer, status or lock is
  // touched until the last one.
  if (!counted->completes()) co_return Completion::leave({});

  const std::optional<std::int32_t> vm_id = record.vm_id;
  const std::optional<std::int32_t> node_id = params_node_id(record);
  // A malformed reply (neither result nor error) is a failure too; so is the command when any of
  // its replies failed.
  const bool failed = counted->failed_reply.has_value();
  const json& judged = judged_reply(in, *counted);
  NLOG_INFO(kLogTarget, "VI_REPLY_START_STOP: method={} has_error={} vm_id={} payload={}", method, failed,
            opt_text(vm_id), publish::masked_body(in.body));

  // These defaults describe a success. The action stays empty unless a reply failed, and that
  // emptiness is what ends the flow before the repairs.
  bool converged = false;
  std::optional<std::int32_t> action;
  std::int64_t code = 0;
  if (!failed) {
    // A VM that was started or stopped runs another configuration now; a restart keeps it.
    if (vm_id && (method == "vms-start" || method == "vms-stop"))
      in.ctx.stores.check_results().forget_config_check_result(*vm_id);
    // Gives the next failed wake-up start of this VM a full retry budget again.
    if (vm_id && method == "vms-start") in.ctx.stores.recovery_retry().clear(*vm_id);
  } else {
    code = agent_error_code(judged);
    action = classify_start_stop_error(method, code);
    // Relies on the numbering of the actions: 0 and 1 mean the target state is reached and lie
    // below 102. A new action for an unreached state needs a value of 102 or more, or the client
    // would be told of a success.
    converged = *action < kRemoteRunning;
  }

  json answer = build_start_stop_reply(in.rpc_id, method, judged, failed, method == "vms-start", node_id, converged);
  NLOG_INFO(kLogTarget, "VI_REPLY_START_STOP: completing method={}", method);
  // The outcome of every power command is 3, whatever the agent answered.
  Completion done = Completion::complete(std::move(answer), 3, kTag, {});
  done.journal = is_client_job(job);
  done.remove_record = true;
  // A success needs no repair, and a failure without a VM id has no row to repair, but both are
  // still answered.
  if (!action || !vm_id) co_return done;

  // Widened for the log fields. The variable shares its name with the namespace alias, yet
  // vm::kStatusRunning below still resolves, because lookup before the scope operator ignores
  // variables.
  const std::int64_t vm = *vm_id;
  switch (*action) {
    case kConvergedStop:
      // The action value doubles as the observed status to write: "vms-stop" with -450 is
      // classified as 1, and 1 is the target passed on. The method is copied, not moved, because
      // the fallback and the log lines still read it.
      if (!spawn_status_convergence(in.ctx, *vm_id, method, kConvergedStop, code, in.rpc_id)) {
        // No task group: the convergence runs on this consumer, without the probe.
        co_await converge_observed_status(in.ctx.postgres, nullptr, *vm_id, method, kConvergedStop, code,
                                          in.rpc_id);
      }
      // Shares only the log line below; the write for a stop has already been started or done.
      [[fallthrough]];
    // A start that found the VM already running, such as -457, changes nothing in the database and
    // is only logged.
    case kConvergedStart:
      NLOG_WITH(Level::Info, kLogTarget, ({{"vm_id", vm}, {"code", code}, {"method", method}}),
                "VI_REPLY_START_STOP: convergence code, target state reached");
      break;
    case kRemoteRunning:
      // The wanted status needs no rollback, as the VM does run, only on another node than the one
      // it was sent to. When no restore comes back, the completion goes out unchanged.
      if (auto restore = domain::vm::speculative_node_binding_restore(job.internal, kTag, *vm_id, vm::kStatusRunning))
        done = std::move(done).writing_if_possible(std::move(*restore), [](const db::DbError&) {});
      NLOG_WITH(Level::Warn, kLogTarget,
                ({{"vm_id", vm}, {"code", code}, {"method", method}, {"stored_node_id", opt_text(node_id)}}),
                "VI_REPLY_START_STOP: remote-running, node binding restored");
      break;
    // The classifier returns this only for "vms-remove". Should it arrive here all the same, the
    // fallthrough gives it the rollback's handling.
    case kOrphan:
      NLOG_WITH(Level::Debug, kLogTarget, ({{"vm_id", vm}, {"code", code}, {"method", method}}),
                "VI_REPLY_START_STOP: orphan action unreachable here, treating as rollback");
      [[fallthrough]];
    case kRollback:
      // The completion is moved in and must be taken back from the result, since the compensation
      // adds its changes to it. A "vms-restart" failing with -450 comes this way, because that
      // code converges only a stop.
      done = co_await compensating_start_stop(std::move(done), in.ctx, node_id, method, code, job.internal, *vm_id);
      break;
    // Takes the methods the classifier does not know (105): the failure is answered, and no state
    // is put back.
    default:
      NLOG_WITH(Level::Debug, kLogTarget, ({{"vm_id", vm}, {"code", code}, {"method", method}}),
                "VI_REPLY_START_STOP: method does not write wanted state speculatively");
      break;
  }
  co_return done;
}

}  // namespace ndd::callbacks::vm::handlers
