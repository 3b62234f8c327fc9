#include "db/entities/vm/clone.hpp"

#include <string_view>

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {

constexpr std::string_view kSetClonedFrom = "UPDATE vm.machine SET cloned_from = $1 WHERE id = $2";
constexpr std::string_view kFetchClonedFrom = "SELECT cloned_from FROM vm.machine WHERE id = $1";

}  // namespace

Result<void, DbError> set_vm_cloned_from(Tx& tx, VmId vm_id, VmId source_id) {
  auto r = tx.execute(kSetClonedFrom, source_id, vm_id);
  if (!r) return unexpected(r.error());
  return {};
}

Result<std::optional<VmId>, DbError> fetch_vm_cloned_from(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<VmId>, DbError> {
    auto rows = tx.query(kFetchClonedFrom, vm_id);
    if (!rows) return unexpected(rows.error());
    auto first = rows->first();
    if (!first) return std::nullopt;
    return first->get<std::optional<VmId>>("cloned_from");
  });
}

}  // namespace ndd::db::entities::vm
