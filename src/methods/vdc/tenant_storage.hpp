// What the tenant storage methods (vdc-storage-*, vdc-create-volume, vdc-volume-*,
// vdc-list-volumes) share: the feature gate and the tenant scope, the tenant's root dataset and
// pool, the names derived from them (storage name, target IQN, volume name on the controller),
// the rendering of decimal guids and the field validator's report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/entities/target/volume.hpp"
#include "db/error.hpp"
#include "frame/route_context.hpp"
#include "error/dispatcher_error.hpp"
#include "error/target.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "domain/unified_storage/san_inputs.hpp"
#include "params/record.hpp"
#include "publish/message.hpp"

namespace ndd::auth {
struct CallerGrants;
}
namespace ndd::config {
struct Config;
}
namespace ndd::db {
class Tx;
}

namespace ndd::methods::vdc {

// UnifiedStorageDisabled unless the cluster option feature.unified_storage is on.
using domain::unified_storage::require_unified_storage;

// Authz ("Access denied") unless the grants cover the tenant (auth::grants_cover_vdc).
Result<void, error::DispatcherError> require_vdc_scope(const frame::RouteContext& ctx, std::int32_t vdc);

// TargetError::Db carrying the database error's text.
error::DispatcherError target_db(const db::DbError& error);
error::DispatcherError target_db(std::string text);
// A volume whose mapping is still in progress (its row pending): TargetError::Db
// "<method>: mapping of volume <id> is in progress".
error::DispatcherError mapping_in_progress(std::string_view method, std::int32_t volume_id);
// The database area of the tenant storage methods (frame::method_tx): a failed statement is
// logged under the method's log target and answered as TargetError::Db with its text.
frame::MethodArea storage_area(const frame::RouteContext& ctx);

// The tenant's confirmed root dataset and the pool that holds it.
struct RootDataset {
  db::entities::Decimal guid;
  std::string name;  // empty when the row has none (only the plain flavour lets that through)
  db::entities::Decimal pool_guid;
  std::string pool_name;
  std::optional<std::string> teardown_state;
};

// The tenant's root dataset, its dataset row and its pool. StorageNotEnabled without a confirmed
// assignment; with `method` (the prefix of the texts, "vdc-storage-get" …) Db "<method>: root
// dataset {} not found", "… has no name", "… has no pool"; without it Db "root dataset {} not
// found" and "root dataset has no pool"; UnknownPool (pool guid) for a missing or nameless pool;
// Db with a database error's text. Runs on the caller's transaction.
Result<RootDataset, error::DispatcherError> resolve_root_dataset(db::Tx& tx, std::int32_t vdc,
                                                                 std::optional<std::string_view> method = {});

// The tenant's volume `volume_id`: UnknownVdc (the id as text) when the tenant is gone, then
// UnknownVolume when the volume is missing, another tenant's or, with `completed_only`, still
// being created. Runs on the caller's transaction.
Result<db::entities::target::SanVolumeRow, frame::TxFailure> find_tenant_volume(db::Tx& tx, std::int32_t vdc,
                                                                                     std::int32_t volume_id,
                                                                                     bool completed_only);

// A completed volume of the tenant (find_tenant_volume), its LUN mapping (none when unmapped) and
// the pool serving the tenant (find_vdc_root_dataset_pool), read in that order on the caller's
// transaction.
struct MappedTenantVolume {
  db::entities::target::SanVolumeRow volume;
  std::optional<db::entities::target::SanLunMappingRow> mapping;
  std::string pool;
};
Result<MappedTenantVolume, frame::TxFailure> read_mapped_tenant_volume(db::Tx& tx, std::int32_t vdc,
                                                                            std::int32_t volume_id);

// What follows the first "/" of a root dataset name (later slashes kept); none when the name has
// no "/", begins with it or ends right after it.
std::optional<std::string> storage_name_of(std::string_view root_dataset);

// "iqn.2024-01." + the cluster's naming authority + ":" + the storage name.
std::string target_iqn(const config::Config& config, std::string_view storage_name);

// The pool's name, "/.vol/" and the volume name.
std::string volume_volname(std::string_view pool_name, std::string_view name);

using domain::unified_storage::display_to_json_number;

// Lower-case letters, digits, "." and "-", 1 to 63 characters, beginning and ending with a letter
// or a digit (ASCII only; the whole text).
bool is_storage_name(std::string_view text);

// The field validator's report of failed rules: per field "<field>: Validation error: <code>
// [{<params>}]", a field's failures joined by ", ", fields by a line feed. Parameters print as
// "\"min\": Number(0)" or "\"value\": String(\"a b\")".
class ValidationReport {
 public:
  void add(std::string_view field, std::string_view code, const nlohmann::json& params);
  bool empty() const noexcept { return fields_.empty(); }
  std::string text() const;

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> fields_;
};

// A record's params read like params::decode_record, except that an object's members are taken in
// ascending byte order of their names (the first failure among them is the answer) and only then
// is a required member found missing, in field order.
template <class R>
params::Decoded<R> decode_in_key_order(const jsonrpc::JsonRpcRequest& request) {
  const nlohmann::json* p = request.params ? &*request.params : nullptr;
  if (p == nullptr || !p->is_object()) return params::decode_record<R>(p, R::kFields);
  R out{};
  for (auto it = p->begin(); it != p->end(); ++it) {
    Result<void, std::string> step;
    std::apply(
        [&](const auto&... f) {
          ((step && f.key == it.key() ? (void)(step = params::detail::read_field(out, f, &*it)) : void()), ...);
        },
        R::kFields.fields);
    if (!step) return unexpected(std::move(step.error()));
  }
  Result<void, std::string> missing;
  std::apply(
      [&](const auto&... f) {
        ((missing && !p->contains(f.key) ? (void)(missing = params::detail::read_field(out, f, nullptr)) : void()),
         ...);
      },
      R::kFields.fields);
  if (!missing) return unexpected(std::move(missing.error()));
  return out;
}

}  // namespace ndd::methods::vdc
