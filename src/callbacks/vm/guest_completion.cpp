/*
 * Carries a Windows VM through its setup by starting it again after certain power-offs and setting
 * its completion once it runs. An Offline event may relay a start, chosen by the count of earlier
 * Offlines; a Started event at progress 100 may write the completion to the database. Errors are
 * logged here or count as nothing done, so the caller only learns whether a start was relayed.
 */
#include "callbacks/vm/guest_completion.hpp"

#include "callbacks/shared/svc_vm.hpp"
#include "db/entities/vm/agent_event.hpp"
#include "db/entities/vm/completion.hpp"
#include "db/entities/vm/status.hpp"
#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::vm {

namespace {

namespace vmdb = db::entities::vm;

constexpr std::int32_t kOffline = 1;
constexpr std::int32_t kStarted = 3;
constexpr std::int16_t kFirstThirdStartHw = 4;

}  // namespace

boost::asio::awaitable<bool> run_guest_completion_sequence(const ReplyAreaContext& ctx, db::PgPool& pool,
                                                           const VmAgentEvent& event, const vmdb::VmOsTypeInfo& info,
                                                           std::int64_t offline_count, bool migrating) {
  if (info.os_type_name != "Windows") co_return false;
  const std::int32_t vm_id = event.vm_id;
  if (event.status == kOffline) {
    if (migrating) co_return false;
    // A count of 2 starts the VM whatever its hardware version; a count of 1 does so only from
    // version 4 up or when the version is unknown. Other counts, 0 included, start nothing.
    const bool again = offline_count == 2;
    const bool third =
        offline_count == 1 && (!info.hw_version || *info.hw_version >= kFirstThirdStartHw);
    if (!again && !third) co_return false;
    auto started = co_await handlers::start_svc_vm(ctx, vm_id);
    if (!started) {
      NLOG_ERROR(kLogTarget, "Failed to start VM id=={}: {}", vm_id, started.error().to_string());
      co_return false;
    }
    if (again)
      NLOG_DEBUG(kLogTarget, "Windaz2022 VM id=={} third restart had been issued; starting again", vm_id);
    else
      NLOG_DEBUG(kLogTarget, "Windaz VM id=={} third start issued", vm_id);
    co_return true;
  }
  // An unset completion flag is treated like false, so only an explicit true skips this step.
  if (event.status == kStarted && event.progress == 100 && info.create_completed != true) {
    NLOG_INFO(kLogTarget, "VM id=={} has no completion flag", vm_id);
    auto count = co_await pool.tx([&](db::Tx& tx) { return vmdb::vm_has_confirmed_start(tx, vm_id); });
    // A failed read counts as 0 offlines, which leaves the VM unmarked.
    const std::int64_t offlines = count ? *count : 0;
    if (offlines >= 2) {
      NLOG_INFO(kLogTarget, "Windaz completion for VM id=={} due to {} offlines total at third boot", vm_id, offlines);
      auto done = co_await pool.tx(
          [&](db::Tx& tx) { return vmdb::update_vm_completion(tx, vm_id, std::nullopt, kStarted); });
      if (!done) NLOG_ERROR(kLogTarget, "VI_EVENT: update_vm_completion failed vm_id={}: {}", vm_id, done.error().text());
    }
  }
  co_return false;
}

}  // namespace ndd::callbacks::vm
