/*
 * Reads and writes CHAP groups and their credentials, with each statement running on the
 * transaction the caller passes in, so committing or rolling back stays with the caller.
 * Statements that fit the table declarations are assembled once by the builders; those that need
 * rpc_id or other tables are written out as text. Result rows pass through a decode function into
 * a struct, and a database failure comes back as the error side of Result. A group is stored
 * either directly by insert_auth_group or as pending, with an rpc_id that confirming clears;
 * deleting or releasing a pending group works only while that rpc_id is set.
 */
#include "db/entities/target/auth_group.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::target {

// The braces fill the struct by position, so the fields must stay in its declaration order.
// Swapping id and vdc would still compile, as both are 32-bit integers.
Result<SanAuthGroupRow, DbError> SanAuthGroupRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return SanAuthGroupRow{field<std::int32_t>(row, p, "id"), field<std::optional<std::string>>(row, p, "name"),
                           field<std::int32_t>(row, p, "vdc")};
  });
}

// Only the chap_muser and chap_msecret pair may be NULL; the user and secret are read as plain
// strings. Fields are again filled by position, and two neighbouring strings could be swapped
// without a compile error.
Result<SanAuthSecretRow, DbError> SanAuthSecretRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return SanAuthSecretRow{field<std::int32_t>(row, p, "auth_group"), field<std::string>(row, p, "chap_user"),
                            field<std::string>(row, p, "chap_secret"),
                            field<std::optional<std::string>>(row, p, "chap_muser"),
                            field<std::optional<std::string>>(row, p, "chap_msecret")};
  });
}

namespace {
// The names ig and cnt are aliases set by kCountAuthSecretsByGroup, not table columns; rename them
// in both places or decoding fails.
struct GroupCountRow {
  std::int32_t ig = 0;
  std::int64_t cnt = 0;
  static Result<GroupCountRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return GroupCountRow{field<std::int32_t>(row, p, "ig"), field<std::int64_t>(row, p, "cnt")}; });
  }
};
// nextval yields a bigint, hence 64 bits here although the id of a stored group is read as 32.
struct ReservedIdRow {
  std::int64_t id = 0;
  static Result<ReservedIdRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return ReservedIdRow{field<std::int64_t>(row, p, "id")}; });
  }
};
}  // namespace

Result<std::optional<SanAuthGroupRow>, DbError> find_auth_group_by_id(Tx& tx, std::int32_t id) {
  // The text is built on the first call and reused after that; C++ guarantees that concurrent
  // first calls initialise a local static once.
  static const std::string kFindAuthGroupById = [] {
    const Where where[] = {{"id"}};
    return build_select(kSanAuthGroup, where, {}, true);
  }();
  // No match is an empty optional, not an error. The statement has no rpc_id condition, so a
  // pending group is found too; find_confirmed_auth_group leaves it out.
  return read_one<SanAuthGroupRow>(tx, kFindAuthGroupById, id);
}

Result<std::vector<SanAuthGroupRow>, DbError> list_auth_groups_by_vdc(Tx& tx, std::int32_t vdc) {
  static const std::string kListAuthGroupsByVdc = [] {
    const Where where[] = {{"vdc"}};
    const OrderBy order[] = {{"id"}};
    return build_select(kSanAuthGroup, where, order);
  }();
  return read_all<SanAuthGroupRow>(tx, kListAuthGroupsByVdc, vdc);
}

Result<bool, DbError> auth_group_name_exists(Tx& tx, std::int32_t vdc, std::string_view name) {
  static const std::string kAuthGroupNameExists = [] {
    const Where where[] = {{"vdc"}, {"name"}};
    return build_select(kSanAuthGroup, where, {}, true);
  }();
  // Values bind in the order of the where list: vdc first, then name.
  auto row = read_one<SanAuthGroupRow>(tx, kAuthGroupNameExists, vdc, name);
  if (!row) return unexpected(std::move(row.error()));
  return row->has_value();
}

// The whole id list travels as one array parameter, so the text is the same for one id or a
// hundred.
constexpr std::string_view kCountAuthSecretsByGroup =
    "SELECT auth_group AS ig, COUNT(*)::bigint AS cnt FROM san.auth_secret WHERE auth_group = ANY($1) GROUP BY "
    "auth_group";

Result<std::map<std::int32_t, std::int64_t>, DbError> count_auth_secrets_by_group(Tx& tx,
                                                                                  const std::vector<std::int32_t>& ids) {
  std::map<std::int32_t, std::int64_t> out;
  if (ids.empty()) return out;
  auto rows = read_all<GroupCountRow>(tx, kCountAuthSecretsByGroup, ids);
  if (!rows) return unexpected(std::move(rows.error()));
  // With ids {4, 7}, two credentials in group 4 and none in 7, the map is {4: 2}; callers must
  // read a missing key as zero.
  for (const auto& r : *rows) out[r.ig] = r.cnt;
  return out;
}

// Asking for the sequence that belongs to the column keeps its name out of the code. nextval is
// not undone by a rollback, so gaps in the ids are normal.
constexpr std::string_view kReserveAuthGroupId = "SELECT nextval(pg_get_serial_sequence('san.auth_group', 'id')) AS id";

Result<std::int64_t, DbError> reserve_auth_group_id(Tx& tx) {
  auto row = read_one<ReservedIdRow>(tx, kReserveAuthGroupId);
  if (!row) return unexpected(std::move(row.error()));
  // Two layers are checked: the outer Result for a failed statement, then the optional inside for
  // a missing row, which becomes an error because there is no id to hand out.
  if (!*row) return unexpected(DbError::custom("auth_group id reservation returned no row"));
  return (*row)->id;
}

namespace {
struct AuthGroupKeyRow {
  std::int32_t id = 0;
  static Result<AuthGroupKeyRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return AuthGroupKeyRow{field<std::int32_t>(row, p, "id")}; });
  }
};
struct AuthSecretKeyRow {
  std::int32_t auth_group = 0;
  std::string chap_user;
  static Result<AuthSecretKeyRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] {
      return AuthSecretKeyRow{field<std::int32_t>(row, p, "auth_group"), field<std::string>(row, p, "chap_user")};
    });
  }
};
}  // namespace

Result<std::int32_t, DbError> insert_auth_group(Tx& tx, std::int32_t id, std::optional<std::string_view> name,
                                                std::int32_t vdc) {
  static const std::string kInsertAuthGroup = [] {
    constexpr std::string_view cols[] = {"id", "name", "vdc"};
    return build_insert(kSanAuthGroup, cols, 1, {}, Returning::Key);
  }();
  // The parameters must follow the order of cols: id, name, vdc. An empty name is allowed by the
  // optional type.
  auto key = insert_one_record<AuthGroupKeyRow>(tx, kInsertAuthGroup, {Param(id), Param(name), Param(vdc)});
  if (!key) return unexpected(std::move(key.error()));
  return key->id;
}

Result<SanAuthSecretRow, DbError> insert_auth_secret(Tx& tx, const SanAuthSecretRow& s) {
  static const std::string kInsertAuthSecret = [] {
    constexpr std::string_view cols[] = {"auth_group", "chap_user", "chap_secret", "chap_muser", "chap_msecret"};
    return build_insert(kSanAuthSecret, cols, 1, {}, Returning::Key);
  }();
  auto key = insert_one_record<AuthSecretKeyRow>(
      tx, kInsertAuthSecret,
      {Param(s.auth_group), Param(s.chap_user), Param(s.chap_secret), Param(s.chap_muser), Param(s.chap_msecret)});
  if (!key) return unexpected(std::move(key.error()));
  // Only the key comes back from the database, so the rest of the returned row is the caller's own
  // input, copied, with the two key fields then overwritten.
  SanAuthSecretRow out = s;
  out.auth_group = key->auth_group;
  out.chap_user = std::move(key->chap_user);
  return out;
}

Result<std::uint64_t, DbError> delete_auth_secrets_of_group(Tx& tx, std::int32_t group) {
  static const std::string kDeleteAuthSecretsOfGroup = [] {
    const Where where[] = {{"auth_group"}};
    return build_delete(kSanAuthSecret, where);
  }();
  return rows_affected(tx, kDeleteAuthSecretsOfGroup, group);
}

// Works by id alone, so it removes pending and confirmed groups alike, unlike
// delete_pending_auth_group.
Result<std::uint64_t, DbError> delete_auth_group(Tx& tx, std::int32_t id) {
  static const std::string kDeleteAuthGroup = [] {
    const Where where[] = {{"id"}};
    return build_delete(kSanAuthGroup, where);
  }();
  return rows_affected(tx, kDeleteAuthGroup, id);
}

Result<std::vector<SanAuthSecretRow>, DbError> list_auth_secrets_of_group(Tx& tx, std::int32_t group) {
  static const std::string kListAuthSecretsOfGroup = [] {
    const Where where[] = {{"auth_group"}};
    const OrderBy order[] = {{"chap_user"}};
    return build_select(kSanAuthSecret, where, order);
  }();
  return read_all<SanAuthSecretRow>(tx, kListAuthSecretsOfGroup, group);
}

// Matches on the constraint's name, so renaming the constraint in the database means changing
// kAuthGroupVdcNameKey too. A clash on the id is not recognised.
bool is_duplicate_key_error(const DbError& error) { return is_unique_violation_of(error, kAuthGroupVdcNameKey); }

// ---- Pending groups ---------------------------------------------------------------------------

namespace {
constexpr std::string_view kInsertPendingAuthGroup =
    "INSERT INTO san.auth_group (id, vdc, name, rpc_id) VALUES ($1, $2, $3, $4)";
// The rpc_id is not tested, so confirming a group that is already confirmed still matches its row
// and counts 1. All three values must match for the row to change.
constexpr std::string_view kConfirmPendingAuthGroup =
    "UPDATE san.auth_group SET rpc_id = NULL WHERE id = $1 AND vdc = $2 AND name = $3";
// The credentials go with the row (ON DELETE CASCADE).
constexpr std::string_view kDeletePendingAuthGroup = "DELETE FROM san.auth_group WHERE id = $1 AND rpc_id IS NOT NULL";
// A pending group stays as long as its request has no process_result, and also when no request row
// with that id exists.
constexpr std::string_view kReleaseStalePendingAuthGroups =
    "DELETE FROM san.auth_group g WHERE g.rpc_id IS NOT NULL AND EXISTS (SELECT 1 FROM management.api_request r "
    "WHERE r.id = g.rpc_id AND r.process_result IS NOT NULL)";
constexpr std::string_view kFindConfirmedAuthGroup =
    "SELECT id, name, vdc FROM san.auth_group WHERE id = $1 AND rpc_id IS NULL";
constexpr std::string_view kListConfirmedAuthGroupsByVdc =
    "SELECT id, name, vdc FROM san.auth_group WHERE vdc = $1 AND rpc_id IS NULL ORDER BY id";
// Leaving out id $3 lets a group keep its own name on a rename: if group 5 is already called "a",
// asking for "a" except 5 finds nothing.
constexpr std::string_view kAuthGroupNameTaken =
    "SELECT id, name, vdc FROM san.auth_group WHERE vdc = $1 AND name = $2 AND id <> $3 LIMIT 1";
constexpr std::string_view kRenameAuthGroup = "UPDATE san.auth_group SET name = $1 WHERE id = $2";
// One row is enough to answer yes, hence the LIMIT.
constexpr std::string_view kAuthGroupInUse = "SELECT qn FROM san.target WHERE auth_group = $1 LIMIT 1";
// The column is aliased to qn so that QnRow can decode this query as well as kAuthGroupInUse.
constexpr std::string_view kFindVdcTargetQn = "SELECT target AS qn FROM san.target_assignment WHERE vdc = $1 LIMIT 1";
constexpr std::string_view kFindTargetAuthGroup = "SELECT qn, auth_group FROM san.target WHERE qn = $1";

struct QnRow {
  std::string qn;
  static Result<QnRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return QnRow{field<std::string>(row, p, "qn")}; });
  }
};
// A NULL auth_group is a valid state, a target that requires no group, and so must not fail
// decoding.
struct TargetAuthRow {
  std::string qn;
  std::optional<std::int32_t> auth_group;
  static Result<TargetAuthRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] {
      return TargetAuthRow{field<std::string>(row, p, "qn"), field<std::optional<std::int32_t>>(row, p, "auth_group")};
    });
  }
};
}  // namespace

Result<void, DbError> insert_pending_auth_group(Tx& tx, std::int32_t id, std::int32_t vdc, std::string_view name,
                                                const core::Uuid& rpc_id) {
  // The parameter order is id, vdc, name, which differs from the id, name, vdc of
  // insert_auth_group.
  auto r = rows_affected(tx, kInsertPendingAuthGroup, id, vdc, name, rpc_id);
  if (!r) return unexpected(std::move(r.error()));
  return {};
}

Result<std::uint64_t, DbError> confirm_pending_auth_group(Tx& tx, std::int32_t id, std::int32_t vdc,
                                                          std::string_view name) {
  return rows_affected(tx, kConfirmPendingAuthGroup, id, vdc, name);
}

Result<std::uint64_t, DbError> delete_pending_auth_group(Tx& tx, std::int32_t id) {
  return rows_affected(tx, kDeletePendingAuthGroup, id);
}

Result<std::uint64_t, DbError> release_stale_pending_auth_groups(Tx& tx) {
  return rows_affected(tx, kReleaseStalePendingAuthGroups);
}

Result<std::optional<SanAuthGroupRow>, DbError> find_confirmed_auth_group(Tx& tx, std::int32_t id) {
  return read_one<SanAuthGroupRow>(tx, kFindConfirmedAuthGroup, id);
}

Result<std::vector<SanAuthGroupRow>, DbError> list_confirmed_auth_groups_by_vdc(Tx& tx, std::int32_t vdc) {
  return read_all<SanAuthGroupRow>(tx, kListConfirmedAuthGroupsByVdc, vdc);
}

Result<bool, DbError> auth_group_name_taken(Tx& tx, std::int32_t vdc, std::string_view name, std::int32_t except) {
  auto row = read_one<SanAuthGroupRow>(tx, kAuthGroupNameTaken, vdc, name, except);
  if (!row) return unexpected(std::move(row.error()));
  return row->has_value();
}

Result<std::uint64_t, DbError> rename_auth_group(Tx& tx, std::int32_t id, std::string_view name) {
  // The name is $1 and the id $2 in the statement, the reverse of this function's own parameters.
  return rows_affected(tx, kRenameAuthGroup, name, id);
}

Result<bool, DbError> auth_group_in_use(Tx& tx, std::int32_t id) {
  auto row = read_one<QnRow>(tx, kAuthGroupInUse, id);
  if (!row) return unexpected(std::move(row.error()));
  return row->has_value();
}

Result<std::optional<std::string>, DbError> find_vdc_target_qn(Tx& tx, std::int32_t vdc) {
  auto row = read_one<QnRow>(tx, kFindVdcTargetQn, vdc);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>((*row)->qn);
}

// An unknown target gives an empty outer optional; a target with NULL gives a filled outer one
// with an empty inner; a target with group 12 gives 12 inside both. Callers must test the outer
// level first.
Result<std::optional<std::optional<std::int32_t>>, DbError> find_target_auth_group(Tx& tx, std::string_view qn) {
  auto row = read_one<TargetAuthRow>(tx, kFindTargetAuthGroup, qn);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::optional<std::int32_t>>{};
  // Naming the inner optional as the element type keeps the outer one filled even when auth_group
  // is empty, so the two cases stay apart.
  return std::make_optional<std::optional<std::int32_t>>((*row)->auth_group);
}

}  // namespace ndd::db::entities::target
