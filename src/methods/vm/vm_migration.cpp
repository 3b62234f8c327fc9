/*
 * Starts the copy of a VM's dataset to another pool and leaves the answer to the agents' reply.
 * validate checks the pool's name; the handler then refuses a VM with an active migration, next a
 * caller without global grants, and only then hands the work to start_vm_send_receive.
 */
#include "methods/vm/vm_migration.hpp"

#include <string_view>

#include <re2/re2.h>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "domain/vm/dataset_transfer.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/migration_guard.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = domain::vm::kDatasetTransferLogTarget;

}  // namespace

std::optional<std::string> VmMigrationParams::validate() const {
  // Built once, on the first call. FullMatch must take the whole text, so "z07" passes while "z7",
  // "z123" and "xz07" are refused.
  static const re2::RE2 kPoolName(R"(z\d{2})");
  if (re2::RE2::FullMatch(migration_pool, kPoolName)) return std::nullopt;
  return "migration_pool: Bad migration_pool parameter value";
}

boost::asio::awaitable<frame::MethodResult> vm_migration(frame::RouteContext& ctx, VmMigrationParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  // Comes before the grants check, so a restricted caller naming a VM in migration gets the
  // guard's refusal, not MigrationNotClusterMaster.
  if (auto guard = co_await ensure_no_active_migration(ctx.db, params.vm_id); !guard)
    co_return std::unexpected(std::move(guard.error()));
  // Moving datasets between pools is the unrestricted callers' alone.
  if (!ctx.grants.is_global) co_return std::unexpected(error::VmError::MigrationNotClusterMaster());

  auto started = co_await domain::vm::start_vm_send_receive(
      ctx.port<domain::vm::TransferPort>(), {.rpc_id = rpc_id,
                                                    .vm_id = params.vm_id,
                                                    .migration_pool = params.migration_pool,
                                                    .reply_to = ctx.reply_to.value_or(""),
                                                    .sync = ctx.message_context.sync,
                                                    .claim = true});
  if (!started) {
    const auto& e = started.error();
    const auto* area = e.area_of(error::ErrorKind::Vm);
    // An error outside the Vm area has no code of that area, so 20 is logged in its place. The
    // line must precede the return, which moves the error away.
    NLOG_ERROR(kLogTarget, "Migration VM={} ({}) {}", params.vm_id, area ? area->code() : 20, e.to_string());
    co_return std::unexpected(std::move(started.error()));
  }
  co_return frame::Relayed{};
}

const frame::RouteRow kVmMigrationRoute = frame::route<&vm_migration>("vm-migration", kLogTarget);

}  // namespace ndd::methods::vm
