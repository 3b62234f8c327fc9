/*
 * Builds the list of usable OS profiles with the Select builder and decodes it into VmProfileRow
 * values. Two fixed filters, on volume and state, always apply. The tenant condition shared with
 * the golden image lookup is added after them when a vDC list is given, so it can only narrow the
 * result.
 */
#include "db/entities/vm/profiles.hpp"

#include "db/entities/common.hpp"
#include "db/entities/vm/model.hpp"
#include "db/entities/vm/os_profile.hpp"

namespace ndd::db::entities::vm {

Result<std::vector<VmProfileRow>, DbError> fetch_vm_profiles(Tx& tx,
                                                            const std::optional<std::vector<std::int32_t>>& vdc_ids) {
  // The scope condition names the bare table, so vm.os_profile keeps its own name here.
  Select s(os_profile_table_ref());
  // The aliases keep apart the id and name columns that the profile and its OS type both have.
  s.column_as(column(OsProfileColumn::Id).read(), "profile_id");
  s.column_as(os_type_column_ref(LookupColumn::Id).read(), "type_id");
  s.column_as(os_type_column_ref(LookupColumn::Name).read(), "type_name");
  s.column_as(column(OsProfileColumn::Name).read(), "profile_name");
  s.column_as(column(OsProfileColumn::Description).read(), "description");
  s.column_as(column(OsProfileColumn::MinSize).read(), "min_size");
  s.join(JoinKind::Inner, os_profile_relation_def(OsProfileRelation::OsType));
  // A left join, so that a profile without an OS name stays in the list.
  s.join(JoinKind::Left, os_profile_relation_def(OsProfileRelation::OsName));
  SqlExpr has_volume = column(OsProfileColumn::Zvol).expr();
  has_volume.append_text(" IS NOT NULL");
  s.and_where(std::move(has_volume));
  s.and_where(in_list(column(OsProfileColumn::State).expr(), {Param("active"), Param("partial_active")}));
  if (auto scope = golden_image_vdc_scope_condition(vdc_ids)) s.and_where(std::move(*scope));
  s.order_by(column(OsProfileColumn::Id).expr());
  return decoding([&]() -> Result<std::vector<VmProfileRow>, DbError> {
    auto rows = query(tx, s.build());
    if (!rows) return unexpected(rows.error());
    std::vector<VmProfileRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
      // The values follow the field order of VmProfileRow; type_name and profile_name are both
      // strings, so swapping them would still compile.
      out.push_back({r.get<core::Uuid>("profile_id"), r.get<std::int32_t>("type_id"), r.get<std::string>("type_name"),
                     r.get<std::string>("profile_name"), r.get<std::optional<std::string>>("description"),
                     r.get<std::optional<std::int64_t>>("min_size")});
    }
    return out;
  });
}

}  // namespace ndd::db::entities::vm
