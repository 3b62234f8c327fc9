// CHAP authentication groups of a tenant (san.auth_group) and their credentials
// (san.auth_secret). Group ids are reserved from the column's sequence before the SAN controller
// creates the group; the row is inserted with that id once it has.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::target {

inline constexpr ColumnDecl kSanAuthGroupColumns[] = {{"id"}, {"name"}, {"vdc"}};
inline constexpr std::string_view kSanAuthGroupKey[] = {"id"};
inline constexpr TableDecl kSanAuthGroup{"san", "auth_group", kSanAuthGroupColumns, kSanAuthGroupKey};

inline constexpr ColumnDecl kSanAuthSecretColumns[] = {
    {"auth_group"}, {"chap_user"}, {"chap_secret"}, {"chap_muser"}, {"chap_msecret"}};
inline constexpr std::string_view kSanAuthSecretKey[] = {"auth_group", "chap_user"};
inline constexpr TableDecl kSanAuthSecret{"san", "auth_secret", kSanAuthSecretColumns, kSanAuthSecretKey};

// A group name is unique within its tenant.
inline constexpr std::string_view kAuthGroupVdcNameKey = "auth_group_vdc_name_key";

struct SanAuthGroupRow {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::int32_t vdc = 0;

  static Result<SanAuthGroupRow, DbError> decode(const Row& row, std::string_view prefix);
};

struct SanAuthSecretRow {
  std::int32_t auth_group = 0;
  std::string chap_user;
  std::string chap_secret;
  std::optional<std::string> chap_muser;
  std::optional<std::string> chap_msecret;

  static Result<SanAuthSecretRow, DbError> decode(const Row& row, std::string_view prefix);
};

Result<std::optional<SanAuthGroupRow>, DbError> find_auth_group_by_id(Tx& tx, std::int32_t id);
// The tenant's groups by ascending id.
Result<std::vector<SanAuthGroupRow>, DbError> list_auth_groups_by_vdc(Tx& tx, std::int32_t vdc);
// Whether the tenant has a group of exactly that name (a group without a name never matches). A
// test ahead of the create, not a guard: the name key stops the second of two racing creates.
Result<bool, DbError> auth_group_name_exists(Tx& tx, std::int32_t vdc, std::string_view name);
// Group id -> number of credentials; groups without any are absent. No ids: no statement.
Result<std::map<std::int32_t, std::int64_t>, DbError> count_auth_secrets_by_group(Tx& tx,
                                                                                  const std::vector<std::int32_t>& ids);
// The next id of the group sequence; it is used up even if the group is never created.
Result<std::int64_t, DbError> reserve_auth_group_id(Tx& tx);

// ---- Rows the callers write (the SAN reply handling, the group set method, the tenant delete) --

// The group with its reserved id; the id back. A name the tenant already uses is the unique
// violation that is_duplicate_key_error recognises.
Result<std::int32_t, DbError> insert_auth_group(Tx& tx, std::int32_t id, std::optional<std::string_view> name,
                                                std::int32_t vdc);
// One credential; its key (auth_group, chap_user) back.
Result<SanAuthSecretRow, DbError> insert_auth_secret(Tx& tx, const SanAuthSecretRow& secret);
// The group's credentials, then (the tenant delete's order) the group itself.
Result<std::uint64_t, DbError> delete_auth_secrets_of_group(Tx& tx, std::int32_t group);
Result<std::uint64_t, DbError> delete_auth_group(Tx& tx, std::int32_t id);
// The group's credentials in CHAP user order.
Result<std::vector<SanAuthSecretRow>, DbError> list_auth_secrets_of_group(Tx& tx, std::int32_t group);

// Whether the failure is the tenant already having a group of that name: the unique violation
// of auth_group_vdc_name_key. Any other key's violation is a database error like any other.
bool is_duplicate_key_error(const DbError& error);

// ---- Pending groups ----------------------------------------------------------------------------
// As for initiator groups: a group and its credential are stored pending (rpc_id of the request
// that reserved them) before the SAN controller is asked to create it, confirmed by its reply,
// removed on failure. The reads marked "confirmed" never see a pending group.

// The pending group row; a name the tenant already uses is the violation is_duplicate_key_error
// recognises.
Result<void, DbError> insert_pending_auth_group(Tx& tx, std::int32_t id, std::int32_t vdc, std::string_view name,
                                                const core::Uuid& rpc_id);
// Marks the group (id, vdc, name) confirmed; 0 when no such row exists (released meanwhile).
Result<std::uint64_t, DbError> confirm_pending_auth_group(Tx& tx, std::int32_t id, std::int32_t vdc,
                                                          std::string_view name);
// Removes the group and its credentials while it is still pending; 0 when confirmed or gone.
Result<std::uint64_t, DbError> delete_pending_auth_group(Tx& tx, std::int32_t id);
// Removes the pending groups whose request has an outcome in the journal; the number removed.
Result<std::uint64_t, DbError> release_stale_pending_auth_groups(Tx& tx);

Result<std::optional<SanAuthGroupRow>, DbError> find_confirmed_auth_group(Tx& tx, std::int32_t id);
// The tenant's confirmed groups by ascending id.
Result<std::vector<SanAuthGroupRow>, DbError> list_confirmed_auth_groups_by_vdc(Tx& tx, std::int32_t vdc);
// Another group of the tenant (pending or confirmed) with exactly that name, other than `except`.
Result<bool, DbError> auth_group_name_taken(Tx& tx, std::int32_t vdc, std::string_view name, std::int32_t except);
// Sets the group's name; 0 for an unknown id.
Result<std::uint64_t, DbError> rename_auth_group(Tx& tx, std::int32_t id, std::string_view name);

// Whether some target requires the group.
Result<bool, DbError> auth_group_in_use(Tx& tx, std::int32_t id);
// The target of the tenant's first target assignment (the database's order), or none.
Result<std::optional<std::string>, DbError> find_vdc_target_qn(Tx& tx, std::int32_t vdc);
// The auth group the target requires: none when the target is unknown, an empty optional inside
// when it requires none.
Result<std::optional<std::optional<std::int32_t>>, DbError> find_target_auth_group(Tx& tx, std::string_view qn);

}  // namespace ndd::db::entities::target
