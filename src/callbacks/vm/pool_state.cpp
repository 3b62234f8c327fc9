/*
 * Applies two kinds of VM agent report to the database and decides when a recovery pass is wanted.
 * A pool report stores the consuming flag and asks for a pass when the update reports a
 * transition. An Offline report goes through a restart check, then a reading of the exit record,
 * then a decision that either reverts the wanted status from 3 to 1 or keeps it. The two meet
 * where a VM ends abnormally while its pool is not consuming: no pass is asked for then, and the
 * later pool report brings it. Database failures along the way are logged and not passed on; only
 * a closed pool gives the caller an error.
 */
#include "callbacks/vm/pool_state.hpp"

#include <chrono>

#include "callbacks/shared/reply_area.hpp"
#include "callbacks/vm/event_support.hpp"
#include "config/config.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/agent_event.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/status.hpp"
#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"
#include "road/recovery_pass.hpp"
#include "stores/request_stores.hpp"

namespace ndd::callbacks::vm {

namespace {

namespace vmdb = db::entities::vm;
using nivaro_observability::Field;
using nivaro_observability::Level;
using nlohmann::json;
using Outcome = Result<void, error::DispatcherError>;

// Values of a VM's wanted status; the revert goes from 3 to 1, and 3 is also the status looked for
// in the VM's history as proof of a start.
constexpr std::int32_t kOffline = 1;
constexpr std::int32_t kStarted = 3;

// Without a recovery object the request is dropped silently, so callers need no check of their
// own.
boost::asio::awaitable<void> request_pass(const ReplyAreaContext& ctx, std::string_view trigger) {
  if (ctx.recovery) co_await ctx.recovery->request_recovery_pass(trigger);
}

// The three Reset values lead to the same revert and differ only in what is logged; Preserve alone
// keeps the wanted status.
enum class Decision : std::uint8_t { Reset, ResetCommandStop, ResetNoContract, Preserve };

std::string_view decision_text(Decision d) {
  switch (d) {
    case Decision::Reset: return "reset";
    case Decision::ResetCommandStop: return "reset_command_stop";
    case Decision::ResetNoContract: return "reset_no_contract";
    case Decision::Preserve: return "preserve";
  }
  return "preserve";
}

// An absent number becomes an empty text, so the log line keeps the same set of fields whatever
// the agent reported.
std::string number_text(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string(); }

}  // namespace

boost::asio::awaitable<Outcome> handle_pool_state_event(const ReplyAreaContext& ctx, const json& body) {
  // The pool name is read without a check: the caller must already have made sure that it is there
  // and is a text.
  const std::string name = json_at(body, {"data", "pool_name"})->get<std::string>();
  const json* state = json_at(body, {"data", "state"});
  const std::string state_text = state && state->is_string() ? state->get<std::string>() : std::string();
  bool consuming = false;
  if (state_text == "Consuming") {
    consuming = true;
  } else if (state_text != "NotConsuming") {
    // Only the two exact spellings are acted on. Any other state ends as a success before the
    // database is touched, leaving the stored flag as it was.
    NLOG_DEBUG(kLogTarget, "VI_EVENT: unknown pool state '{}'", state_text);
    co_return Outcome{};
  }
  db::PgPool pool = ctx.postgres;
  if (!pool.is_open())
    co_return Outcome(unexpected(error::DispatcherError::DatabaseError("PostgreSQL pool not initialized")));
  // The update gives back its own flag, separate from `consuming`, and that flag decides below
  // whether a pass is requested.
  auto became = co_await pool.tx(
      [&](db::Tx& tx) { return vmdb::update_pool_consuming_status(tx, name, consuming); });
  // A failed update is logged and still answered with success, and no pass is requested on a state
  // that was not stored.
  if (!became) {
    NLOG_ERROR(kLogTarget, "VI_EVENT: update_pool_consuming_status failed pool={}: {}", name, became.error().text());
    co_return Outcome{};
  }
  NLOG_DEBUG(kLogTarget, "VI_EVENT: pool {} consuming set to {}", name, consuming);
  if (*became) {
    NLOG_INFO(kLogTarget, "RECOVERY: pool consuming transition, requesting pass (trigger=pool_consuming, pool={})", name);
    co_await request_pass(ctx, "pool_consuming");
  }
  co_return Outcome{};
}

boost::asio::awaitable<void> reconcile_admin_status(const ReplyAreaContext& ctx, db::PgPool& pool, std::int32_t vm_id,
                                                    const json& body) {
  const std::int64_t vm = vm_id;
  // An Offline in the middle of a restart is not the end of the guest.
  const auto cutoff = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      ctx.config.async_progress_grace_secs;
  // The cutoff is the current epoch second less the configured grace: at 10000 with a grace of 600
  // it is 9400. This check comes first because a restart passes through Offline, and a revert at
  // that point would turn off a VM that is about to run again.
  auto restarting = co_await ctx.stores.vi().vm_ids_in_flight({vm_id}, {"vms-restart"}, cutoff);
  // A failed check counts as no restart in flight, so the decision below is still made.
  if (!restarting) {
    NLOG_WITH(Level::Error, kHandlersLogTarget, ({{"vm_id", vm}, {"error", restarting.error().to_string()}}),
              "VI_EVENT: restart-in-flight check failed — admin_status sync proceeds as before");
  } else if (restarting->contains(vm_id)) {
    NLOG_WITH(Level::Info, kLogTarget, ({{"vm_id", vm}}),
              "VI_EVENT: admin_status 3->1 skipped — vms-restart in flight, intermediate Offline is not a guest "
              "shutdown");
    co_return;
  }

  const auto exit = parse_exit_info(body);
  bool confirmed = false;
  // Exit code 1 with no initiator and no signal looks like a guest power-off, but counts as one
  // only if the VM was once recorded as started. Other endings skip the query. If the query fails,
  // `confirmed` stays false and the wanted status is kept.
  if (exit && exit->kind == ExitInitiator::None && exit->code == 1 && !exit->signal) {
    auto has = co_await pool.tx([&](db::Tx& tx) { return vmdb::vm_history_has_status(tx, vm_id, kStarted); });
    if (!has)
      NLOG_ERROR(kLogTarget,
                 "VI_EVENT: vm_has_confirmed_start failed vm_id={}: {} — treating as not confirmed (wanted preserved)",
                 vm_id, has.error().text());
    else
      confirmed = *has;
  }
  // Keeping is the default, so an ending must match a rule to be reset. Code 1 without initiator
  // or signal gives Reset after a recorded start and Preserve without one; a command by "vms-stop"
  // gives ResetCommandStop, by another method Preserve. An absent code or method compares unequal
  // and so also preserves.
  Decision decision = Decision::Preserve;
  if (!exit)
    decision = Decision::ResetNoContract;
  else if (exit->kind == ExitInitiator::None && exit->code == 1 && !exit->signal && confirmed)
    decision = Decision::Reset;
  else if (exit->kind == ExitInitiator::Command && exit->method == "vms-stop")
    decision = Decision::ResetCommandStop;

  const std::string decided(decision_text(decision));
  const std::initializer_list<Field> short_fields = {
      {"vm_id", vm}, {"decision", decided}, {"exit_block_present", exit.has_value()}};
  const std::initializer_list<Field> all_fields = {
      {"vm_id", vm},
      {"decision", decided},
      {"exit_block_present", exit.has_value()},
      {"exit_code", exit ? number_text(exit->code) : std::string()},
      {"exit_signal", exit ? number_text(exit->signal) : std::string()},
      {"initiator", exit ? std::string(exit_initiator_text(exit->kind)) : std::string()},
      {"initiator_raw", exit ? exit->initiator.value_or("") : std::string()},
      {"method", exit ? exit->method.value_or("") : std::string()},
  };
  // Called only on paths where an exit record is present; a report without one is logged with the
  // short fields.
  auto log_all = [&](Level level, std::string_view message) {
    nivaro_observability::emit(level, kLogTarget, std::string(message), all_fields);
  };

  if (decision == Decision::Preserve) {
    log_all(Level::Info, "VI_EVENT: abnormal/unknown termination — wanted=Started preserved");
    // The wanted status needs no write here, being already what recovery should restore. A pass is
    // requested only on a clear yes: a failed query is logged and requests nothing.
    auto consuming = co_await pool.tx([&](db::Tx& tx) { return vmdb::vm_pool_is_consuming(tx, vm_id); });
    if (!consuming) {
      NLOG_DEBUG(kLogTarget, "RECOVERY: vm_pool_is_consuming failed vm_id={}: {} — not requesting pass", vm_id,
                 consuming.error().text());
    } else if (*consuming) {
      NLOG_WITH(Level::Info, kLogTarget, ({{"vm_id", vm}}),
                "RECOVERY: abnormal offline with pool consuming, requesting pass (trigger=abnormal_offline)");
      co_await request_pass(ctx, "abnormal_offline");
    } else {
      NLOG_WITH(Level::Debug, kLogTarget, ({{"vm_id", vm}}),
                "RECOVERY: abnormal offline but pool not consuming — pass will be requested on pool readiness");
    }
    co_return;
  }

  // The expected status 3 goes along with the new status 1, so a stop or start made by a user in
  // the meantime is not overwritten. False means that nothing was changed, which is logged as a
  // lost race and not as an error.
  auto reverted =
      co_await pool.tx([&](db::Tx& tx) { return vmdb::revert_vm_admin_status(tx, vm_id, kOffline, kStarted); });
  if (!reverted) {
    NLOG_ERROR(kLogTarget, "VI_EVENT: revert_vm_admin_status failed vm_id={}: {}", vm_id, reverted.error().text());
  } else if (!*reverted) {
    nivaro_observability::emit(Level::Info, kLogTarget,
                               "VI_EVENT: admin_status 3->1 skipped — wanted status changed concurrently (manual "
                               "stop/start won the race)",
                               short_fields);
  } else if (decision == Decision::ResetNoContract) {
    nivaro_observability::emit(
        Level::Info, kLogTarget,
        "VI_EVENT: terminal Offline without data.exit — reason not reported, admin_status 3->1 (legacy behaviour)",
        short_fields);
  } else {
    log_all(Level::Info, "VI_EVENT: guest shutdown or Reduve stop command confirmed, admin_status 3->1");
  }
}

}  // namespace ndd::callbacks::vm
