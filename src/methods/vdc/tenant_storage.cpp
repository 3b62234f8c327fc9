/*
 * Shared helpers for the tenant storage methods: scope checks, database lookups, the names derived
 * from them, and the text of validation failures. The lookups run inside the caller's transaction
 * and go step by step from a tenant to its dataset and pool, or to one of its volumes, stopping at
 * the first link that is absent. The name helpers touch no database and work on text alone.
 */
#include "methods/vdc/tenant_storage.hpp"

#include <fmt/format.h>

#include "auth/grants.hpp"
#include "config/config.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/storage/dataset.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/target/tenant_storage.hpp"
#include "db/entities/target/volume.hpp"
#include "db/entities/vdc/vdc.hpp"

namespace ndd::methods::vdc {

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;
namespace storage = db::entities::storage;

namespace {

constexpr std::string_view kDefaultNamingAuthority = "local.nivaro";

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_authority(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_lower_alnum(c) && c != '.' && c != '-') return false;
  return true;
}

// A parameter's value as the validator prints it.
std::string param_text(const json& v) {
  if (v.is_number_integer()) return fmt::format("Number({})", v.dump());
  if (v.is_number()) return fmt::format("Number({})", v.dump());
  // dump() keeps the JSON quotes and escapes, so the text abc comes out as String("abc") and the
  // number 5 as Number(5).
  if (v.is_string()) return fmt::format("String({})", v.dump());
  if (v.is_boolean()) return fmt::format("Bool({})", v.dump());
  if (v.is_null()) return "Null";
  return v.dump();
}

}  // namespace

Result<void, DispatcherError> require_vdc_scope(const frame::RouteContext& ctx, std::int32_t vdc) {
  if (!ndd::auth::grants_cover_vdc(ctx.grants, vdc)) return unexpected(DispatcherError(error::AccessDenied{}));
  return {};
}

DispatcherError target_db(const db::DbError& error) { return DispatcherError(TargetError::Db(error.text())); }
DispatcherError target_db(std::string text) { return DispatcherError(TargetError::Db(std::move(text))); }

DispatcherError mapping_in_progress(std::string_view method, std::int32_t volume_id) {
  return target_db(fmt::format("{}: mapping of volume {} is in progress", method, volume_id));
}

// Database failures of methods using this area are logged under the route's own target and
// answered as TargetError::Db.
frame::MethodArea storage_area(const frame::RouteContext& ctx) {
  return {ctx.log_target(), [](std::string text) { return DispatcherError(TargetError::Db(std::move(text))); }};
}

// Follows assignment, dataset and pool in turn, each found by the guid the one before holds.
// Giving a method name does two things: it is put before the dataset messages, and it makes a
// dataset without a name an error.
Result<RootDataset, DispatcherError> resolve_root_dataset(db::Tx& tx, std::int32_t vdc,
                                                          std::optional<std::string_view> method) {
  auto assignment = target::find_root_dataset_assignment(tx, vdc);
  if (!assignment) return unexpected(target_db(assignment.error()));
  // A missing assignment and one without a guid both mean that the tenant has no storage yet.
  if (!*assignment || !(*assignment)->guid) return unexpected(DispatcherError(TargetError::StorageNotEnabled(vdc)));
  RootDataset out;
  out.guid = *(*assignment)->guid;
  out.teardown_state = (*assignment)->teardown_state;
  const std::string prefix = method ? fmt::format("{}: ", *method) : std::string();

  auto dataset = storage::find_dataset_by_guid(tx, out.guid);
  if (!dataset) return unexpected(target_db(dataset.error()));
  if (!*dataset) return unexpected(target_db(fmt::format("{}root dataset {} not found", prefix, out.guid)));
  if (method && !(*dataset)->name)
    return unexpected(target_db(fmt::format("{}root dataset {} has no name", prefix, out.guid)));
  if (!(*dataset)->pool) {
    if (method) return unexpected(target_db(fmt::format("{}root dataset {} has no pool", prefix, out.guid)));
    return unexpected(target_db("root dataset has no pool"));
  }
  // The empty fallback is reached only when no method was given, so such callers must be ready for
  // an empty name.
  out.name = (*dataset)->name.value_or("");
  out.pool_guid = *(*dataset)->pool;

  auto pool = storage::find_pool_by_guid(tx, out.pool_guid);
  if (!pool) return unexpected(target_db(pool.error()));
  if (!*pool || !(*pool)->name) return unexpected(DispatcherError(TargetError::UnknownPool(out.pool_guid)));
  out.pool_name = *(*pool)->name;
  return out;
}

Result<db::entities::target::SanVolumeRow, frame::TxFailure> find_tenant_volume(db::Tx& tx, std::int32_t vdc,
                                                                                     std::int32_t volume_id,
                                                                                     bool completed_only) {
  auto row = db::entities::vdc::find_vdc_by_id(tx, vdc);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return unexpected(DispatcherError(TargetError::UnknownVdc(std::to_string(vdc))));
  auto volume = db::entities::target::find_volume_by_id(tx, volume_id);
  if (!volume) return unexpected(std::move(volume.error()));
  // A volume of another tenant gets the same answer as one that does not exist, so the caller
  // cannot tell them apart. An unfinished volume joins them when completed_only is set.
  if (!*volume || (*volume)->vdc != vdc || (completed_only && !(*volume)->completed))
    return unexpected(DispatcherError(TargetError::UnknownVolume(volume_id)));
  return std::move(**volume);
}

Result<MappedTenantVolume, frame::TxFailure> read_mapped_tenant_volume(db::Tx& tx, std::int32_t vdc,
                                                                            std::int32_t volume_id) {
  // Passing true hides unfinished volumes. This lookup also proves that the volume belongs to the
  // tenant, which the mapping query, going by volume id alone, does not check.
  auto volume = find_tenant_volume(tx, vdc, volume_id, true);
  if (!volume) return unexpected(std::move(volume.error()));
  auto mapping = target::find_lun_mapping(tx, volume_id);
  if (!mapping) return unexpected(std::move(mapping.error()));
  auto pool = domain::unified_storage::find_vdc_root_dataset_pool(tx, vdc);
  if (!pool) return unexpected(std::move(pool.error()));
  return MappedTenantVolume{std::move(*volume), std::move(*mapping), std::move(*pool)};
}

// Drops the part up to the first slash: "tank/acme" gives "acme" and "tank/a/b" gives "a/b".
// "tank", "/acme" and "tank/" give nothing, since one side would be empty.
std::optional<std::string> storage_name_of(std::string_view root_dataset) {
  const auto slash = root_dataset.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == root_dataset.size()) return std::nullopt;
  return std::string(root_dataset.substr(slash + 1));
}

std::string target_iqn(const config::Config& config, std::string_view storage_name) {
  // A configured authority that is empty or holds anything but lower-case letters, digits, dots
  // and hyphens is passed over silently for the default; a single capital letter is enough.
  const std::string_view authority =
      is_authority(config.iscsi_naming_authority) ? std::string_view(config.iscsi_naming_authority)
                                                  : kDefaultNamingAuthority;
  return fmt::format("iqn.2024-01.{}:{}", authority, storage_name);
}

std::string volume_volname(std::string_view pool_name, std::string_view name) {
  return fmt::format("{}/.vol/{}", pool_name, name);
}

// Accepts 1 to 63 characters with a letter or digit at both ends: "a", "a-1" and "a.b" pass, "-a",
// "a." and "A1" do not. The empty test must come first, as front() and back() need a character.
bool is_storage_name(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  if (!is_lower_alnum(text.front()) || !is_lower_alnum(text.back())) return false;
  for (char c : text)
    if (!is_lower_alnum(c) && c != '.' && c != '-') return false;
  return true;
}

// For code "range" and params {"min": 1} the failure reads: Validation error: range [{"min":
// Number(1)}].
void ValidationReport::add(std::string_view field, std::string_view code, const json& params) {
  std::vector<std::string> entries;
  for (const auto& [key, value] : params.items()) entries.push_back(fmt::format("\"{}\": {}", key, param_text(value)));
  std::string failure = fmt::format("Validation error: {} [{{{}}}]", code, fmt::join(entries, ", "));
  // A field reported before gets the failure added to its entry, so each field keeps one line, in
  // the order of first report.
  for (auto& [name, failures] : fields_) {
    if (name == field) {
      failures.push_back(std::move(failure));
      return;
    }
  }
  fields_.push_back({std::string(field), {std::move(failure)}});
}

// One line per field, its failures parted by commas, with no newline at the end; a report without
// failures gives empty text.
std::string ValidationReport::text() const {
  std::vector<std::string> lines;
  lines.reserve(fields_.size());
  for (const auto& [name, failures] : fields_) lines.push_back(fmt::format("{}: {}", name, fmt::join(failures, ", ")));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace ndd::methods::vdc
