/*
 * Settles the settings commands whose new value was stored before the VM agent applied it. The
 * flows leave the request open until the command's last reply is in, and then one verdict decides
 * for the whole command. A refusal is reverted directly on the database pool before the answer is
 * built, while an unlock travels inside the returned Completion and is written with it. Four flows
 * answer the request the reply belongs to through count_reply and finish; the edge flow counts by
 * itself and completes the parent request instead.
 */
#include "callbacks/vm/handlers/settings.hpp"

#include <fmt/format.h>

#include "domain/vm/reverts.hpp"
#include "callbacks/vm/handlers/common.hpp"
#include "callbacks/vm/replies.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/request_stores.hpp"
#include "stores/vm_check_cache.hpp"

namespace ndd::callbacks::vm::handlers {

using nlohmann::json;
using ::nivaro_observability::Level;

namespace {

constexpr std::string_view kLogTarget = kSettingsLogTarget;

// The command's verdict once its last reply is in; none while replies are still to come.
struct Verdict {
  // One failed reply among several is enough to set this, so a command is a success only when none
  // of its replies failed.
  bool has_error = false;
  // Held by value, because the counted state it may be drawn from ends with count_reply's frame.
  json judged;
};

// Counts the reply and logs "<tag>: processed=<n>/<m> method=<method>".
boost::asio::awaitable<Result<std::optional<Verdict>, error::DispatcherError>> count_reply(const AgentReply& in,
                                                                                    std::string_view tag) {
  // Three outcomes leave this function: an error when counting failed, an empty optional while
  // replies are outstanding, and a verdict. Callers must test them in that order, since the inner
  // optional exists only when the outer result holds a value.
  auto counted = co_await count_vi_reply(in);
  if (!counted) co_return unexpected(std::move(counted.error()));
  NLOG_DEBUG(kLogTarget, "{}: processed={}/{} method={}", tag, counted->processed, counted->required, in.vi->method);
  if (!counted->completes()) co_return std::nullopt;
  co_return Verdict{counted->failed_reply.has_value(), judged_reply(in, *counted)};
}

// Reads in.job and in.vi unchecked, so both must be set. The 3 is passed for refusals as well as
// successes; only the answer tells the client which it was.
Completion finish(const AgentReply& in, std::string_view tag, json answer) {
  NLOG_INFO(kLogTarget, "{}: completing method={}", tag, in.vi->method);
  Completion done = Completion::complete(std::move(answer), 3, tag, {});
  done.journal = is_client_job(*in.job);
  done.remove_record = true;
  return done;
}

// Called where the new value stands, so that a check result computed from the replaced
// configuration is not used again.
void forget_check_result(const AgentReply& in, std::int32_t vm_id) {
  in.ctx.stores.check_results().forget_config_check_result(vm_id);
}

// The VM's lock released with the answer, in the completion's transaction.
Completion unlocking(Completion done, std::string_view tag, std::int32_t vm_id) {
  // The closures run when the completion is written, after the handler has returned, so vm_id is
  // captured by value. The tag is only a view and must point at a string literal, as the callers'
  // kTag does.
  return std::move(done).writing_if_possible(
      [vm_id](db::Tx& tx) { return db::entities::vm::unlock_vm(tx, vm_id); },
      [tag, vm_id](const db::DbError& e) {
        NLOG_ERROR(kLogTarget, "{}: unlock_vm failed vm_id={}: {}", tag, vm_id, e.text());
      });
}

}  // namespace

// The revert is awaited while the request's lock is still held, because the unlock is only
// attached to the completion at the end. Unlocking first would let another request change the
// setting before the old value is back.
boost::asio::awaitable<Completion> handle_balloon_reply(const AgentReply& in) {
  constexpr std::string_view kTag = "VI_REPLY_SUSPEND_RESUME";
  auto verdict = co_await count_reply(in, kTag);
  if (!verdict) co_return Completion::fail(std::move(verdict.error()));
  if (!*verdict) co_return Completion::leave({});
  const bool has_error = (*verdict)->has_error;
  const json& judged = (*verdict)->judged;
  const std::string& method = in.vi->method;
  bool unlock = false;
  if (const auto vm_id = in.vi->vm_id) {
    if (has_error) {
      co_await domain::vm::revert_speculative_vm_setting(in.ctx.postgres, kTag, in.vi->params, *vm_id);
      NLOG_WITH(Level::Debug, kLogTarget,
                ({{"vm_id", std::int64_t{*vm_id}}, {"code", agent_error_code(judged)}, {"method", method}}),
                "VI_REPLY_SUSPEND_RESUME: method does not write admin status speculatively");
    }
    // Only a lock this request took.
    unlock = in.job->vm_locked;
    if (!has_error) forget_check_result(in, *vm_id);
  }
  Completion done = finish(in, kTag, build_vi_reply(in.rpc_id, judged, has_error));
  // The flag is set only inside the vm_id branch above, so the id has a value here.
  if (unlock) done = unlocking(std::move(done), kTag, *in.vi->vm_id);
  co_return done;
}

// Separates three outcomes: applied, refused, and not applied yet because the VM is stopped. Only
// the middle one reverts.
boost::asio::awaitable<Completion> handle_cpu_priority_vcpu_class_reply(const AgentReply& in) {
  constexpr std::string_view kTag = "VI_REPLY_CPU_VCPU";
  auto verdict = co_await count_reply(in, kTag);
  if (!verdict) co_return Completion::fail(std::move(verdict.error()));
  if (!*verdict) co_return Completion::leave({});
  const bool has_error = (*verdict)->has_error;
  const json& judged = (*verdict)->judged;
  const std::optional<std::int32_t> vm_id = in.vi->vm_id;
  // The agent found the VM not running: the new class applies at its next start.
  const bool not_running = has_error && in.vi->method == "vms-vcpu-class" && agent_error_code(judged) == -3;
  // A class that waits for the next start is already the stored configuration, so the cached check
  // result is as outdated as after a success.
  if (vm_id && (!has_error || not_running)) forget_check_result(in, *vm_id);
  // Must return before the revert below, which would undo the class the client is told was
  // modified. For example, -3 on "vms-vcpu-class" gives a result with code 1, while -3 on
  // "vms-cpu-priority" goes on to the revert and an error answer.
  if (not_running) {
    json answer = {{"id", in.rpc_id},
                   {"jsonrpc", "2.0"},
                   {"result",
                    {{"code", 1},
                     {"data",
                      {{"message", fmt::format("vCPU class modified while VM id=={} was not running",
                                               vm_id.value_or(0))}}}}}};
    co_return finish(in, kTag, std::move(answer));
  }
  if (has_error && vm_id)
    co_await domain::vm::revert_speculative_vm_setting(in.ctx.postgres, kTag, in.vi->params, *vm_id);
  co_return finish(in, kTag, build_vi_reply(in.rpc_id, judged, has_error));
}

boost::asio::awaitable<Completion> handle_generic_v4_reply(const AgentReply& in) {
  constexpr std::string_view kTag = "VI_REPLY_GENERIC";
  auto verdict = co_await count_reply(in, kTag);
  if (!verdict) co_return Completion::fail(std::move(verdict.error()));
  if (!*verdict) co_return Completion::leave({});
  const bool has_error = (*verdict)->has_error;
  const json& judged = (*verdict)->judged;
  if (const auto vm_id = in.vi->vm_id) {
    // Both write ahead of the agent: a refusal puts back what the request replaced.
    if (has_error) co_await domain::vm::revert_speculative_vm_setting(in.ctx.postgres, kTag, in.vi->params, *vm_id);
    // Restricted to "vm-set": after a successful "vm-disk-set-label" the cached check result is
    // kept.
    if (!has_error && in.vi->method == "vm-set") forget_check_result(in, *vm_id);
  }
  co_return finish(in, kTag, build_vi_reply(in.rpc_id, judged, has_error));
}

// Has no revert step, so after a refusal the stored limit remains the one the client asked for,
// and build_ratelimit_reply words the answer accordingly.
boost::asio::awaitable<Completion> handle_ratelimit_reply(const AgentReply& in) {
  constexpr std::string_view kTag = "VI_REPLY_RATELIMIT";
  auto verdict = co_await count_reply(in, kTag);
  if (!verdict) co_return Completion::fail(std::move(verdict.error()));
  if (!*verdict) co_return Completion::leave({});
  const bool has_error = (*verdict)->has_error;
  const json& judged = (*verdict)->judged;
  Completion done = finish(in, kTag, build_ratelimit_reply(in.rpc_id, in.vi->method, judged, has_error));
  if (const auto vm_id = in.vi->vm_id) {
    done = unlocking(std::move(done), kTag, *vm_id);
    if (!has_error) forget_check_result(in, *vm_id);
  }
  co_return done;
}

// Does the revert that the client's own rate limit flow leaves out, and does not touch the lock,
// since the parent operation is still working on the VM.
boost::asio::awaitable<Completion> relay_edge_ratelimit_reply(const AgentReply& in) {
  constexpr std::string_view kTag = "VI_REPLY_EDGE_RATELIMIT";
  auto counted = co_await count_vi_reply(in);
  if (!counted) co_return Completion::fail(std::move(counted.error()));
  if (!counted->completes()) co_return Completion::leave({});
  const bool has_error = counted->failed_reply.has_value();
  const std::string parent = in.job->parent.value_or(std::string());
  // Awaited before the answer is built, because its text tells the parent that the previous value
  // was restored.
  if (has_error && in.vi->vm_id)
    co_await domain::vm::revert_speculative_vm_setting(in.ctx.postgres, kTag, in.vi->params, *in.vi->vm_id);
  // Carries the parent's id rather than this command's rpc_id, as the waiting client knows only
  // the parent request. A refusal is a result with code 10, not a JSON-RPC error.
  const json answer =
      has_error ? json{{"id", parent},
                       {"jsonrpc", "2.0"},
                       {"result",
                        {{"code", 10},
                         {"data", {{"message", "Rate limit has not been applied; the previous value was restored."}}}}}}
                : build_ratelimit_reply(parent, in.vi->method, judged_reply(in, *counted), false);
  NLOG_INFO(kLogTarget, "VI_REPLY_EDGE_RATELIMIT: relay → parent={}", parent);

  // The parent's journal row and its waiting client; the internal command's own records go.
  Completion done = Completion::complete(answer, 3, kTag, {});
  done.request = parent;
  done.log_target = kLogTarget;
  done.remove_record = true;
  co_return done;
}

}  // namespace ndd::callbacks::vm::handlers
