#include "db/entities/vm/agent_event.hpp"

#include <string_view>

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {

template <class T>
std::optional<T> lenient(const Row& row, std::string_view column) {
  const auto text = row.raw(column);
  T value{};
  if (!text || !db::detail::decode<T>(*text, value)) return std::nullopt;
  return value;
}

}  // namespace

constexpr std::string_view kVmGetOsType =
    "SELECT ot.name AS os_type_name, m.create_completed, m.status AS admin_status, m.service AS service_id, "
    "m.hw_version FROM vm.os_type ot, vm.machine m WHERE m.os_type = ot.id AND m.id = $1";

Result<std::optional<VmOsTypeInfo>, DbError> vm_get_os_type(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<VmOsTypeInfo>, DbError> {
    auto rows = tx.query(kVmGetOsType, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::optional<VmOsTypeInfo>{};
    return std::optional<VmOsTypeInfo>(VmOsTypeInfo{
        .os_type_name = row->get<std::string>("os_type_name"),
        .create_completed = lenient<bool>(*row, "create_completed"),
        .admin_status = row->get<std::int32_t>("admin_status"),
        .service_id = row->get<std::int32_t>("service_id"),
        .hw_version = lenient<std::int16_t>(*row, "hw_version"),
    });
  });
}

constexpr std::string_view kUpdateVmVnc =
    "UPDATE vm.machine SET vnc_host = $1::inet, vnc_port = $2, txt_console_port = $3 WHERE id = $4";

Result<void, DbError> update_vm_vnc(Tx& tx, VmId vm_id, const std::optional<std::string>& bind, std::int32_t port) {
  auto r = tx.execute(kUpdateVmVnc, bind, port, port, vm_id);
  if (!r) return unexpected(r.error());
  return {};
}

constexpr std::string_view kVmPoolIsConsuming =
    "SELECT COALESCE(p.consuming, false) AS consuming FROM vm.machine m JOIN storage.pool p ON m.pool = p.guid "
    "WHERE m.id = $1";

Result<bool, DbError> vm_pool_is_consuming(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<bool, DbError> {
    auto rows = tx.query(kVmPoolIsConsuming, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    return row ? row->get<bool>("consuming") : false;
  });
}

}  // namespace ndd::db::entities::vm
