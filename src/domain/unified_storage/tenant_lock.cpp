#include "domain/unified_storage/tenant_lock.hpp"

#include <fmt/format.h>

#include "db/entities/target/root_dataset.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "error/target.hpp"

namespace ndd::domain::unified_storage {

Result<void, frame::TxFailure> lock_tenant_for_new_objects(db::Tx& tx, std::int32_t vdc, std::string_view method) {
  if (auto locked = db::entities::vdc::lock_vdc_tenancy(tx, vdc); !locked) return unexpected(std::move(locked.error()));
  auto marked = db::entities::target::storage_teardown_marked(tx, vdc);
  if (!marked) return unexpected(std::move(marked.error()));
  if (*marked)
    return unexpected(error::DispatcherError(error::TargetError::Db(fmt::format("{}: vdc {} is being deleted", method, vdc))));
  return {};
}

}  // namespace ndd::domain::unified_storage
