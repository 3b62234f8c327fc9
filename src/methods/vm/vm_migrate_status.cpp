/*
 * Reports the recorded state of one migration by its id, reading the database without changing it.
 * validate() refuses an id that is not a UUID, and vm_migrate_status() relies on that when it
 * parses the id again. Callers without global grants must also cover the vDC of the migrated VM,
 * which takes a second lookup because the access test needs the VM's own row.
 */
#include "methods/vm/vm_migrate_status.hpp"

#include <chrono>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "core/uuid.hpp"
#include "db/entities/migration/admission.hpp"
#include "db/entities/migration/state.hpp"
#include "error/vm.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_migrate_status";

namespace mig = db::entities::migration;
using error::VmError;
using nlohmann::json;

constexpr auto kDbError = frame::text_as<&VmError::VmMigrateDbError>;

// The text as the validator shows a string parameter: in double quotes, with its quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::int64_t epoch_seconds(const db::entities::Timestamp& t) {
  // Drops the fraction by rounding down, so 1.9 seconds gives 1, and times before 1970 round away
  // from zero.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::optional<std::string> VmMigrateStatusParams::validate() const {
  if (core::Uuid::parse(migration_id)) return std::nullopt;
  return fmt::format("migration_id: Validation error: vm_migrate_status_bad_uuid [{{\"value\": String({})}}]",
                     debug_quoted(migration_id));
}

boost::asio::awaitable<frame::MethodResult> vm_migrate_status(frame::RouteContext& ctx, VmMigrateStatusParams params) {
  // Dereferenced without a test: validate() must have accepted the same text before.
  const core::Uuid id = *core::Uuid::parse(params.migration_id);
  NLOG_DEBUG(kLogTarget, "vm-migrate-status: uid={}, migration_id={}", ctx.caller.uid, id);
  auto found = co_await frame::method_tx(
      ctx.db, kDbError, [&id](db::Tx& tx) { return mig::find_migration_state_by_id(tx, id); },
      frame::TxMode::Connection);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(VmError::VmMigrateNotFound());
  // Refers into `found`, which has to stay alive and unmoved until the reply is built.
  const mig::VmMigrationStateRow& row = **found;

  if (!ctx.grants.is_global) {
    const std::int32_t vm_id = row.vm_id;
    auto vm = co_await frame::method_tx(
        ctx.db, kDbError, [vm_id](db::Tx& tx) { return mig::find_migration_vm(tx, vm_id); }, frame::TxMode::Connection);
    if (!vm) co_return std::unexpected(std::move(vm.error()));
    // If the VM's row is gone there is no vDC to test, so a restricted caller is refused, while a
    // global caller still gets the record. The empty case must be tested first, before the row is
    // read.
    if (!*vm || !auth::grants_cover_vdc(ctx.grants, (*vm)->vdc))
      co_return std::unexpected(VmError::VmMigrateAccessDenied());
  }

  const auto optional_json = []<class T>(const std::optional<T>& v) { return v ? json(*v) : json(nullptr); };
  // Absent values are written as null, so the reply has the same keys for both migration types,
  // and finished_at is null until it is recorded.
  co_return json{
      {"migration_id", row.migration_id.to_string()},
      {"vm_id", row.vm_id},
      {"migration_type", row.migration_type},
      {"state", mig::as_str(row.state)},
      {"phase", mig::as_str(row.phase)},
      {"progress", row.progress},
      {"source_node_id", optional_json(row.source_node_id)},
      {"target_node_id", optional_json(row.target_node_id)},
      {"source_pool_id", optional_json(row.source_pool_id)},
      {"target_pool_id", optional_json(row.target_pool_id)},
      {"controller_status", row.controller_status},
      {"error", row.error ? *row.error : json(nullptr)},
      {"created_at", epoch_seconds(row.created_at)},
      {"updated_at", epoch_seconds(row.updated_at)},
      {"finished_at", row.finished_at ? json(epoch_seconds(*row.finished_at)) : json(nullptr)},
  };
}

const frame::RouteRow kVmMigrateStatusRoute = frame::route<&vm_migrate_status>("vm-migrate-status", kLogTarget);

}  // namespace ndd::methods::vm
