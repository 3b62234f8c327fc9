/*
 * Loads one profile together with its OS type, OS name and guest customisation in a single
 * statement. The fallback from profile to OS name happens in SQL through coalesce, so the C++ side
 * only copies columns. The same text is handed out by os_profile_details_sql, so its column
 * aliases and the names read by from_query_result must change together.
 */
#include "db/entities/vm/os_profile_details.hpp"

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {

// The OS name is outer-joined: imported images have none, and an inner join would report them
// as missing profiles.
constexpr std::string_view kFetchOsProfileDetails =
    "SELECT p.id, t.id AS type_id, coalesce(p.min_size, 0) AS min_size, "
    "coalesce(p.net_link_pattern, n.net_link_pattern) AS net_link_pattern, "
    "coalesce(p.zero_based_link, n.zero_based_link)::integer AS zero_based_link, "
    "coalesce(p.default_shell, n.default_shell) AS default_shell, coalesce(n.name, p.name) AS os_name, "
    "gc.id AS gc_id, gc.name AS gc_name "
    "FROM vm.os_profile p "
    "INNER JOIN vm.os_type t ON p.type_id = t.id "
    "LEFT JOIN vm.os_name n ON p.os_name = n.id "
    "INNER JOIN vm.guest_customization gc ON p.guest_customization = gc.id "
    "WHERE p.id = $1 LIMIT 1";

}  // namespace

// Returns a plain row, not a Result, so a caller needs decoding around it to turn a bad column
// into an error. The link flag is read as an integer because the statement casts the boolean.
OsProfileDetailsRow OsProfileDetailsRow::from_query_result(const Row& row) {
  return OsProfileDetailsRow{.id = row.get<core::Uuid>("id"),
                             .type_id = row.get<std::int32_t>("type_id"),
                             .min_size = row.get<std::int64_t>("min_size"),
                             .net_link_pattern = row.get<std::string>("net_link_pattern"),
                             .zero_based_link = row.get<std::int32_t>("zero_based_link"),
                             .default_shell = row.get<std::string>("default_shell"),
                             .os_name = row.get<std::string>("os_name"),
                             .gc_id = row.get<std::int32_t>("gc_id"),
                             .gc_name = row.get<std::string>("gc_name")};
}

std::string_view os_profile_details_sql() noexcept { return kFetchOsProfileDetails; }

// A profile with a NULL default_shell whose OS name has "/bin/sh" yields "/bin/sh"; when both are
// NULL the row exists but fails to decode, which is an error and not an empty result.
Result<std::optional<OsProfileDetailsRow>, DbError> fetch_os_profile_details(Tx& tx, const core::Uuid& profile_id) {
  return decoding([&]() -> Result<std::optional<OsProfileDetailsRow>, DbError> {
    auto rows = tx.query(kFetchOsProfileDetails, profile_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return OsProfileDetailsRow::from_query_result(*row);
  });
}

}  // namespace ndd::db::entities::vm
