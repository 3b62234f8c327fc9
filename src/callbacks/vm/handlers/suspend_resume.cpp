/*
 * Turns the agents' replies to suspend and resume commands into a Completion. Both handlers count
 * the reply first and leave the request open until the count is complete. They then pick the reply
 * to judge, build the client's answer from it and pass that to finish, which sets the fields
 * common to both. The single-VM handler goes on to add database writes to the Completion: a status
 * revert for some error outcomes, then the unlock of the VM.
 */
#include "callbacks/vm/handlers/suspend_resume.hpp"

#include "domain/vm/reverts.hpp"
#include "callbacks/vm/handlers/common.hpp"
#include "callbacks/vm/replies.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::vm::handlers {

using nlohmann::json;
using ::nivaro_observability::Level;

namespace {

constexpr std::string_view kLogTarget = kSuspendResumeLogTarget;
// Outcomes of classify_suspend_resume_error that lead to no revert, unlike 3 and 11 in the switch
// below.
constexpr std::int32_t kConvergence = 102;
constexpr std::int32_t kRemoteRunning = 103;

Completion finish(const AgentReply& in, std::string_view tag, json answer) {
  NLOG_INFO(kLogTarget, "{}: completing method={}", tag, in.vi->method);
  // The outcome of every power command is 3, whatever the agent answered.
  Completion done = Completion::complete(std::move(answer), 3, tag, {});
  done.journal = is_client_job(*in.job);
  // Requested only here, once the count is complete, so a reply that leaves the request open does
  // not ask for the record's removal.
  done.remove_record = true;
  return done;
}

}  // namespace

boost::asio::awaitable<Completion> handle_suspend_resume_reply(const AgentReply& in) {
  constexpr std::string_view kTag = "VI_REPLY_SUSPEND_RESUME";
  auto counted = co_await count_vi_reply(in);
  if (!counted) co_return Completion::fail(std::move(counted.error()));
  const std::string& method = in.vi->method;
  NLOG_DEBUG(kLogTarget, "{}: processed={}/{} method={}", kTag, counted->processed, counted->required, method);
  // While replies are outstanding nothing is answered, reverted or unlocked.
  if (!counted->completes()) co_return Completion::leave({});

  const bool has_error = counted->failed_reply.has_value();
  const json& judged = judged_reply(in, *counted);
  // The code and the client's answer are taken from the same judged reply, so they cannot
  // disagree.
  const std::int64_t code = agent_error_code(judged);
  // The 0 is a filler for success: the switch reads outcome only when has_error is set.
  const std::int32_t outcome = has_error ? classify_suspend_resume_error(method, code) : 0;
  // With outcome 102 the last argument is false although has_error is true, so the client gets a
  // success. With 103 it stays true and the client gets an error.
  Completion done = finish(in, kTag, build_vi_reply(in.rpc_id, judged, has_error && outcome != kConvergence));
  if (const auto vm_id = in.vi->vm_id) {
    if (has_error) {
      const std::int64_t vm = *vm_id;
      switch (outcome) {
        case kConvergence:
          NLOG_WITH(Level::Info, kLogTarget, ({{"vm_id", vm}, {"code", code}, {"method", method}}),
                    "VI_REPLY_SUSPEND_RESUME: convergence code, target state reached");
          break;
        case kRemoteRunning:
          NLOG_WITH(Level::Warn, kLogTarget, ({{"vm_id", vm}, {"code", code}, {"method", method}}),
                    "VI_REPLY_SUSPEND_RESUME: remote-running, admin status left as is");
          break;
        case 3:
        case 11:
          // The revert is optional; when there is none, no write is added.
          if (auto revert = domain::vm::speculative_admin_status_revert(in.job->internal, kTag, *vm_id, outcome))
            done = std::move(done).writing_if_possible(std::move(*revert), [](const db::DbError&) {});
          break;
        default:
          NLOG_WITH(Level::Debug, kLogTarget, ({{"vm_id", vm}, {"code", code}, {"method", method}}),
                    "VI_REPLY_SUSPEND_RESUME: method does not write admin status speculatively");
          break;
      }
    }
    // Only a lock this request took.
    if (in.job->vm_locked) {
      const std::int32_t vm = *vm_id;
      // Added after the revert, and captured by value because the lambdas leave with the
      // Completion and must not refer to this coroutine's frame.
      done = std::move(done).writing_if_possible(
          [vm](db::Tx& tx) { return db::entities::vm::unlock_vm(tx, vm); },
          [vm](const db::DbError& e) {
            NLOG_ERROR(kLogTarget, "VI_REPLY_SUSPEND_RESUME: unlock_vm failed vm_id={}: {}", vm, e.text());
          });
    }
  }
  co_return done;
}

boost::asio::awaitable<Completion> handle_suspend_resume_pool_reply(const AgentReply& in) {
  constexpr std::string_view kTag = "VI_REPLY_POOL_SUSPEND_RESUME";
  auto counted = co_await count_vi_reply(in);
  if (!counted) co_return Completion::fail(std::move(counted.error()));
  NLOG_DEBUG(kLogTarget, "{}: processed={}/{} method={}", kTag, counted->processed, counted->required, in.vi->method);
  if (!counted->completes()) co_return Completion::leave({});
  // Any failed node fails the whole request: the answer carries the first failure.
  const bool has_error = counted->failed_reply.has_value();
  // No error code is classified here, so one that counts as convergence for a single VM is still
  // answered as an error.
  co_return finish(in, kTag, build_vi_reply(in.rpc_id, judged_reply(in, *counted), has_error));
}

}  // namespace ndd::callbacks::vm::handlers
