/*
 * Changes a VM's settings by writing first and relaying afterwards. Parsing refuses bad names and
 * misaligned memory, wanted_settings turns the raw JSON into typed values, and one transaction
 * checks the VM, writes the values and keeps the old ones. An empty optional means "not asked for"
 * from the first step to the record of previous values, so columns the client left out are neither
 * written nor restored. The undo has to be registered between the transaction and the relay.
 */
#include "methods/vm/vm_set.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "auth/grants.hpp"
#include "core/integer.hpp"
#include "core/types/cluster_options.hpp"
#include "core/types/text.hpp"
#include "db/entities/storage/boot_media.hpp"
#include "db/entities/vm/vm_settings.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/relayed_setting.hpp"
#include "domain/vm/speculative_setting.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/contexts/vm.hpp"

namespace ndd::methods::vm {

using frame::TxFailure;
using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace vmdb = db::entities::vm;
using Prev = stores::contexts::PrevVmSetting::VmSettings;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_set";
// This is 512 × 1024 × 1024, a multiple of 4096, so the minimum itself passes the alignment check
// in validate_vm_set_fields.
constexpr std::int64_t kMinRam = 536870912;

DispatcherError item_error(std::string text) { return VmError::SetVmItemError(std::move(text)); }

// Absent and null both come out as null, so the serialized settings no longer show which of the
// two the client sent.
json member(const std::optional<json>& value) { return value ? *value : json(nullptr); }

// The settings the request asks for, checked against the cluster's bounds and the boot media
// catalogue; the VM itself is not looked at yet.
boost::asio::awaitable<Result<vmdb::VmSettingsValues, DispatcherError>> wanted_settings(
    frame::RouteContext& ctx, const VmSetVmParams& s) {
  const auto& options = ctx.cluster_options();
  vmdb::VmSettingsValues out;
  // An absent member leaves its output field empty and the column alone. Null is tested before the
  // conversion so that it gets an error of its own and not the bad-value one.
  if (s.cpus) {
    if (s.cpus->is_null()) co_return unexpected(DispatcherError(VmError::SetCpusEmpty()));
    const auto cpus = core::json_value_as_i32(*s.cpus);
    if (!cpus) co_return unexpected(DispatcherError(VmError::SetCpusBadValue()));
    // Both sides are widened to signed 64 bits to compare like with like. The bounds are
    // inclusive: with vcpu_max 64, the values 1 and 64 pass while 0 and 65 are refused.
    if (*cpus < 1 || static_cast<std::int64_t>(*cpus) > static_cast<std::int64_t>(options.vcpu_max))
      co_return unexpected(DispatcherError(VmError::SetCpusOutOfRange(options.vcpu_max)));
    out.cpu_count = *cpus;
  }
  if (s.ram) {
    if (s.ram->is_null()) co_return unexpected(DispatcherError(VmError::SetRamEmpty()));
    // Read as 64 bits, since 2147483648 (2 GiB) is already one more than a 32-bit integer holds.
    // Alignment was settled in parse, so only the range is left.
    const auto ram = core::json_value_as_i64(*s.ram);
    if (!ram) co_return unexpected(DispatcherError(VmError::SetRamBadValue()));
    if (*ram < kMinRam || *ram > options.max_ram_size)
      co_return unexpected(DispatcherError(VmError::SetRamOutOfRange(options.max_ram_size)));
    out.memory_count = *ram;
  }
  // The catalogue is read before the value is judged, so a failed read is reported even when the
  // value is null or malformed. Requests without a boot medium skip the query.
  if (s.boot_media) {
    auto catalogue = co_await frame::method_tx(
        ctx.db,
        [&](const db::DbError&) -> error::DispatcherError {
          return DispatcherError(VmError::SetBootMediaDictError());
        },
        [](db::Tx& tx) { return db::entities::storage::list_boot_media(tx); }, frame::TxMode::Connection);
    if (!catalogue) co_return unexpected(std::move(catalogue.error()));
    if (s.boot_media->is_null()) co_return unexpected(DispatcherError(VmError::SetBootMediaEmpty()));
    const auto id = core::json_value_as_i32(*s.boot_media);
    if (!id) co_return unexpected(DispatcherError(VmError::SetBootMediaBadValue()));
    if (std::ranges::none_of(*catalogue, [&](const auto& row) { return row.id == *id; }))
      co_return unexpected(DispatcherError(VmError::SetBootMediaNotFound(*id)));
    out.boot_media = *id;
  }
  // The parameter checks refused a name that is null or no string.
  if (s.name && s.name->is_string()) out.name = s.name->get<std::string>();
  // The description has three outcomes: a string sets it, null clears it, and a value of any other
  // type leaves the field empty, so the column is not touched.
  if (s.description) {
    // The field is an optional inside an optional. The inner one is built explicitly for text, and
    // null needs emplace: assigning std::nullopt would empty the outer one and mean "not asked
    // for" instead of "clear".
    if (s.description->is_string()) out.description = std::optional(s.description->get<std::string>());
    else if (s.description->is_null()) out.description.emplace(std::nullopt);
  }
  co_return out;
}

// What the update replaced, column by column, and the node the VM is bound to.
struct Written {
  Prev previous;
  // Read together with the old values while the row is held, then given to relay_setting; empty
  // when the row names no node.
  std::optional<std::int32_t> rhost;
};

// Pairs each column asked for with the value it replaces. Going from 2 to 4 vCPUs gives applied 4
// and prev 2, and the other columns stay empty. The applied half is what lets an undo notice that
// a column has changed since. `found` must have its vCPU, memory, description and boot medium
// fields filled wherever `wanted` has them, as they are dereferenced unchecked.
Prev previous_of(const vmdb::VmSettingsValues& wanted, const vmdb::VmSettingsValues& found) {
  Prev out;
  if (wanted.name) out.name = Prev::Text{.applied = wanted.name, .prev = found.name};
  if (wanted.cpu_count) out.cpu_count = Prev::Int32{.applied = *wanted.cpu_count, .prev = *found.cpu_count};
  if (wanted.memory_count)
    out.memory_count = Prev::Int64{.applied = *wanted.memory_count, .prev = *found.memory_count};
  // One dereference strips the "was read" layer; what remains may still be empty, which records
  // that the description was null before.
  if (wanted.description) out.description = Prev::Text{.applied = *wanted.description, .prev = *found.description};
  if (wanted.boot_media) out.boot_media = Prev::Int32{.applied = *wanted.boot_media, .prev = *found.boot_media};
  return out;
}

}  // namespace

json VmSetVmParams::serialize() const {
  return {{"boot_media", member(boot_media)},
          {"cpus", member(cpus)},
          {"description", member(description)},
          {"name", member(name)},
          {"ram", member(ram)}};
}

std::optional<std::string> validate_vm_set_name(const json& name) {
  if (name.is_null()) return "vm_name_null";
  if (!name.is_string()) return "vm_name_type";
  // get_ref throws on a value that is no string, so the type test has to stay above this line.
  if (core::types::trim_unicode_white_space(name.get_ref<const std::string&>()).empty()) return "vm_name_empty";
  return std::nullopt;
}

std::optional<std::string> validate_vm_set_fields(const json& ram) {
  const auto value = core::json_value_as_i64(ram);
  // The mask keeps the low 12 bits, which are zero for multiples of 4096: 536870912 leaves 0 and
  // passes, 536870913 leaves 1 and fails. Negative multiples pass too and are stopped by the range
  // check in wanted_settings.
  if (value && (*value & 0xFFF) != 0) return "ram_not_aligned";
  return std::nullopt;
}

Result<VmSetParams, DispatcherError> VmSetParams::parse(const jsonrpc::JsonRpcRequest& request) {
  // A request without params hands over a null pointer, leaving it to decode_record to judge the
  // absence.
  auto decoded = params::decode_record<VmSetParams>(request.params ? &*request.params : nullptr, kFields);
  if (!decoded) return unexpected(DispatcherError::JsonRpcValidationError(std::move(decoded.error())));
  if (decoded->id < 1)
    return unexpected(DispatcherError::JsonRpcValidationError(params::range_failure("id", 1, decoded->id)));
  const VmSetVmParams& s = decoded->vm_params;
  if (s.name) {
    // Null keeps an error of its own; the codes for a wrong type and for a blank name both become
    // SetNameBadValue.
    if (const auto code = validate_vm_set_name(*s.name))
      return unexpected(DispatcherError(*code == "vm_name_null" ? VmError::SetNameNull() : VmError::SetNameBadValue()));
  }
  // A memory value that is no integer yields no code here and gets SetRamBadValue later, in
  // wanted_settings.
  if (s.ram && validate_vm_set_fields(*s.ram)) return unexpected(DispatcherError(VmError::SetRamNotAligned()));
  return std::move(*decoded);
}

boost::asio::awaitable<frame::MethodResult> vm_set(frame::RouteContext& ctx, VmSetParams p) {
  const std::int32_t vm_id = p.id;
  if (auto guard = co_await ensure_no_active_migration(ctx.db, vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  NLOG_DEBUG(kLogTarget, "vm-set: uid={}, vm_id={}", ctx.caller.uid, vm_id);

  // Settled before the transaction starts, so the catalogue query does not lengthen the time the
  // VM's row is held.
  auto wanted = co_await wanted_settings(ctx, p.vm_params);
  if (!wanted) co_return unexpected(std::move(wanted.error()));

  // The lock, the caller's view of the VM and the update in one transaction holding the row, so
  // that the values kept are the ones replaced and a lock taken meanwhile is seen.
  const std::int32_t uid = ctx.caller.uid;
  const bool is_global = ctx.grants.is_global;
  const auth::CallerGrants& grants = ctx.grants;
  // Shared by method_tx and the callback, so a failed read inside and a failure of the transaction
  // itself are worded alike.
  const auto db_error = [](const db::DbError& e) { return DispatcherError(VmError::SetDbError(e.text())); };
  auto written = co_await frame::method_tx(
      ctx.db,
      db_error,
      [&](db::Tx& tx) -> Result<std::optional<Written>, TxFailure> {
        // A missing row is not reported at once; it waits for the visibility lookup, so that both
        // cases can share one answer.
        auto found = vmdb::fetch_vm_settings_for_update(tx, vm_id);
        if (!found) return unexpected(db_error(found.error()));
        if (*found && (*found)->locked) return unexpected(DispatcherError(VmError::SetVmLocked()));
        auto visible = vmdb::fetch_vm_name_vdc_role(tx, vm_id, uid, is_global);
        if (!visible) return unexpected(db_error(visible.error()));
        // A VM that does not exist and one the caller cannot see get the same error. `found` must
        // be tested here, as it is dereferenced further down.
        if (!*visible || !*found) return unexpected(DispatcherError(VmError::SetVmNotFound(vm_id)));
        if (!power::grants_allow_vdc(grants, (*visible)->vdc))
          return unexpected(DispatcherError(error::AccessDenied{}));
        // Tested after the access checks, so an empty request for a VM out of the caller's reach
        // is still refused. The empty value is a success that wrote nothing.
        if (wanted->empty()) return std::nullopt;
        if (auto done = vmdb::update_vm_settings(tx, vm_id, *wanted); !done)
          return unexpected(DispatcherError(VmError::SetUpdateDbError(done.error().text())));
        // `found` was filled before the update ran, so it still holds the old values.
        return Written{previous_of(*wanted, (*found)->values), (*found)->rhost};
      });
  if (!written) co_return unexpected(std::move(written.error()));
  // Nothing was written, so there is nothing to undo or relay and the client is answered directly.
  if (!*written) {
    NLOG_DEBUG(kLogTarget, "vm-set: nothing to update for vm_id={} at {}", vm_id, ctx.request.id.to_string());
    co_return json{{"result", {{"code", 1}, {"message", fmt::format("Nothing to update for vm_id == {}", vm_id)}}}};
  }
  NLOG_INFO(kLogTarget, "VM id=={} updated with no errors", vm_id);
  // Registered before anything else is awaited: from here every failure puts the values back.
  const stores::contexts::PrevVmSetting previous{(*written)->previous};
  domain::vm::revert_setting_on_failure(ctx, vm_id, previous);
  // The carrier holds the settings as the client sent them, not the converted values. `previous`
  // is the same record the undo was registered with, so both describe one change.
  auto sent = co_await relay_setting(ctx,
                                     {.vm_id = vm_id,
                                      .item_error = &item_error,
                                      .rhost = (*written)->rhost,
                                      .carrier = json{{"id", vm_id}, {"vm_params", p.vm_params.serialize()}}},
                                     previous, false);
  if (!sent) co_return unexpected(std::move(sent.error()));
  // A node that is not known is logged as 0.
  NLOG_INFO(kLogTarget, "vm-set: rpc_id={} vm_id={} → relayed to node={}", ctx.request.id.to_string(), vm_id,
            sent->node.value_or(0));
  co_return frame::Relayed{};
}

const frame::RouteRow kVmSetRoute = frame::route<&vm_set>("vm-set", kLogTarget);

}  // namespace ndd::methods::vm
