/*
 * Decides whether a user may call a method, and for which scopes, from the rows of one query. The
 * grant query is written once as a macro and used both alone and joined to the generation counter,
 * so the two statements cannot drift apart. Rows are decoded into MethodGrantRow; decide_grants
 * then refuses an empty set or folds the rows into CallerGrants. authorize_request runs the whole
 * path on a pooled connection, while callers that already hold rows can enter at the reading or
 * deciding step. A database failure stays an error and is never read as a denial or a grant.
 */
#include "auth/authz.hpp"

#include <string>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "db/entities/common.hpp"
#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::auth {

namespace {

// $1 the user, $2 the method's wire name. Scoped grants take their values from the user's scope
// rows of that role; self-referencing ones name the user himself; a privilege without scope
// definitions, or a role assignment without scope rows, grants unscoped.
// A role that declares scope attributes (management.role_scopes) grants nothing through an
// assignment that carries no scope values for it: it never falls back to a global grant. A role
// without declared scopes stays global, as the administrator's is.
#define NDD_METHOD_GRANTS R"(
SELECT ur.role_id, mp.privilege_id, ps.attr_id, urs.value
  FROM management.method m
  JOIN management.method_privilege mp ON mp.method_id = m.id
  JOIN management.role_privilege rp ON rp.privilege_id = mp.privilege_id
  JOIN management.user_role ur ON ur.role_id = rp.role_id AND ur.user_id = $1
  JOIN management.privilege_scope ps ON ps.privilege_id = mp.privilege_id
  JOIN management.scope_attribute sa ON sa.id = ps.attr_id AND sa.self_referencing = false
  JOIN management.user_role_scope urs
    ON urs.user_id = ur.user_id AND urs.role_id = ur.role_id AND urs.attr_id = ps.attr_id
 WHERE m.name = $2
UNION ALL
SELECT ur.role_id, mp.privilege_id, ps.attr_id, ur.user_id AS value
  FROM management.method m
  JOIN management.method_privilege mp ON mp.method_id = m.id
  JOIN management.role_privilege rp ON rp.privilege_id = mp.privilege_id
  JOIN management.user_role ur ON ur.role_id = rp.role_id AND ur.user_id = $1
  JOIN management.privilege_scope ps ON ps.privilege_id = mp.privilege_id
  JOIN management.scope_attribute sa ON sa.id = ps.attr_id AND sa.self_referencing = true
 WHERE m.name = $2
UNION ALL
SELECT ur.role_id, mp.privilege_id, NULL::integer AS attr_id, NULL::integer AS value
  FROM management.method m
  JOIN management.method_privilege mp ON mp.method_id = m.id
  JOIN management.role_privilege rp ON rp.privilege_id = mp.privilege_id
  JOIN management.user_role ur ON ur.role_id = rp.role_id AND ur.user_id = $1
 WHERE m.name = $2
   AND (NOT EXISTS (SELECT 1 FROM management.privilege_scope ps WHERE ps.privilege_id = mp.privilege_id)
        OR NOT EXISTS (SELECT 1 FROM management.user_role_scope urs
                        WHERE urs.user_id = ur.user_id AND urs.role_id = ur.role_id))
   AND (NOT EXISTS (SELECT 1 FROM management.role_scopes rs WHERE rs.role_id = ur.role_id)
        OR EXISTS (SELECT 1 FROM management.user_role_scope urs
                    WHERE urs.user_id = ur.user_id AND urs.role_id = ur.role_id)))"

constexpr std::string_view kMethodGrants = NDD_METHOD_GRANTS;

// The same rows beside the grants' generation, both from this statement's snapshot: one row with
// NULL grant columns when nothing grants the method.
constexpr std::string_view kMethodGrantsWithGeneration =
    "SELECT g.n AS generation, r.role_id, r.privilege_id, r.attr_id, r.value "
    "FROM management.grants_generation g LEFT JOIN (" NDD_METHOD_GRANTS ") r ON true";

#undef NDD_METHOD_GRANTS

// Adds the decoding step to MethodGrantRow. The scope columns are optional because the unscoped
// branch of the query selects NULL for both, while role and privilege are present in every grant
// row.
struct GrantRowRecord {
  MethodGrantRow row;
  static Result<GrantRowRecord, db::DbError> decode(const db::Row& row, std::string_view prefix) {
    using db::entities::field;
    return db::entities::decoding([&] {
      return GrantRowRecord{{
          .role_id = field<std::int32_t>(row, prefix, "role_id"),
          .privilege_id = field<std::int32_t>(row, prefix, "privilege_id"),
          .attr_id = field<std::optional<std::int32_t>>(row, prefix, "attr_id"),
          .value = field<std::optional<std::int32_t>>(row, prefix, "value"),
      }};
    });
  }
};

// Must agree with the tuple's equality: equal keys hash alike, and a collision only costs an extra
// comparison.
struct ScopeKeyHash {
  std::size_t operator()(const std::tuple<std::optional<std::int32_t>, std::int32_t, std::optional<std::int32_t>>& k)
      const noexcept {
    // Sets bit 32 when a value is present, so NULL gives 0 while a present 0 gives 4294967296. The
    // cast to unsigned keeps a negative value from spreading into the upper bits.
    const auto part = [](const std::optional<std::int32_t>& v) -> std::uint64_t {
      return v ? (std::uint64_t{1} << 32) | static_cast<std::uint32_t>(*v) : 0;
    };
    // Multiplication binds tighter than XOR, so only the attribute is multiplied. Without that, an
    // attribute and a value with the same number, such as 5 and 5, would cancel to 0.
    return std::hash<std::uint64_t>{}(part(std::get<0>(k)) * 0x9E3779B97F4A7C15ULL ^ part(std::get<2>(k)) ^
                                      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(std::get<1>(k))) << 7));
  }
};

}  // namespace

// A user without a grant gives an empty vector, not an error; turning that into a refusal is left
// to decide_grants.
Result<std::vector<MethodGrantRow>, db::DbError> fetch_method_grants(db::Tx& tx, std::int32_t uid,
                                                                     std::string_view method) {
  auto rows = db::entities::read_all<GrantRowRecord>(tx, kMethodGrants, uid, std::string(method));
  if (!rows) return unexpected(std::move(rows.error()));
  std::vector<MethodGrantRow> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(r.row);
  return out;
}

Result<GenerationGrantRows, db::DbError> fetch_method_grants_with_generation(db::Tx& tx, std::int32_t uid,
                                                                             std::string_view method) {
  auto rows = tx.exec_params(kMethodGrantsWithGeneration, {db::Param(uid), db::Param(std::string(method))});
  if (!rows) return unexpected(rows.error().as(db::DbErrorKind::Query));
  return read_method_grants_with_generation(*rows);
}

std::string_view method_grants_with_generation_statement() { return kMethodGrantsWithGeneration; }

// Tells two empty cases apart. No row at all leaves the generation unset, while a counter at 12
// with no grants arrives as one row with NULL grant columns and gives generation 12 with no rows.
Result<GenerationGrantRows, db::DbError> read_method_grants_with_generation(const db::Rows& rows) {
  GenerationGrantRows out;
  if (rows.empty()) return out;  // the counter's row is missing: nothing to keep the rows by
  auto decoded = db::entities::decoding([&] {
    // The join repeats the generation on every row, so the first row is enough.
    out.generation = rows[0].get<std::optional<std::int64_t>>("generation");
    for (const auto& row : rows) {
      // In a real grant role_id comes from an equality join and cannot be NULL, so NULL marks the
      // row that the left join fills in when nothing matched.
      if (row.is_null("role_id")) continue;
      auto r = GrantRowRecord::decode(row, {});
      // Thrown so that it leaves the lambda and comes back as the error of `decoded`. One
      // unreadable row thus fails the whole read, and no shortened list of grants is returned.
      if (!r) throw db::DecodeError(std::move(r.error()));
      out.rows.push_back(r->row);
    }
    return true;
  });
  if (!decoded) return unexpected(std::move(decoded.error()));
  return out;
}

// Rows may repeat a scope when several privileges open the same method, so privileges and scopes
// are deduplicated separately.
CallerGrants build_caller_grants(const std::vector<MethodGrantRow>& rows) {
  CallerGrants grants;
  std::unordered_set<std::tuple<std::optional<std::int32_t>, std::int32_t, std::optional<std::int32_t>>, ScopeKeyHash>
      seen;
  for (const MethodGrantRow& row : rows) {
    // Must come before the duplicate check. Rows with role 3, attribute 2 and value 7 under
    // privileges 10 and 11 share one scope key; skipping first would lose privilege 11.
    grants.privileges.insert(row.privilege_id);
    // The role is part of the key, so the same attribute and value held through two roles is kept
    // once for each role.
    if (!seen.emplace(row.attr_id, row.role_id, row.value).second) continue;
    // A missing attribute marks an unscoped grant. A self-referencing row has an attribute, with
    // the user's own id as its value, so it stays scoped.
    const bool global = !row.attr_id.has_value();
    grants.scopes.push_back({.attr_id = row.attr_id, .value = row.value, .role_id = row.role_id, .global = global});
    if (global) grants.is_global = true;
  }
  return grants;
}

// Checks the failure first, so a failed query is reported as a database error and not as access
// denied. `*rows` is a plain vector, so the call below picks the other overload.
Result<CallerGrants, error::DispatcherError> decide_grants(const Result<std::vector<MethodGrantRow>, db::DbError>& rows,
                                                          std::string_view method, std::string_view rpc_id,
                                                          std::int32_t uid) {
  if (!rows) return unexpected(error::DispatcherError::DatabaseError(rows.error().text()));
  return decide_grants(*rows, method, rpc_id, uid);
}

Result<CallerGrants, error::DispatcherError> decide_grants(const std::vector<MethodGrantRow>& rows,
                                                          std::string_view method, std::string_view rpc_id,
                                                          std::int32_t uid) {
  // The refusal rests on the absence of rows alone, so the query must return nothing for a user
  // without a usable grant.
  if (rows.empty()) {
    NLOG_WARN(kAuthzLogTarget, "authz: access denied, rpc_id={}, uid={}, method={}", rpc_id, uid, method);
    return unexpected(error::DispatcherError(error::AccessDenied{}));
  }
  CallerGrants grants = build_caller_grants(rows);
  NLOG_DEBUG(kAuthzLogTarget, "authz: granted, rpc_id={}, uid={}, method={}, privileges={}, scopes={}, is_global={}",
             rpc_id, uid, method, grants.privileges.size(), grants.scopes.size(), grants.is_global);
  return grants;
}

// `method` and `rpc_id` are views read again after the co_await, so the caller must keep their
// text alive until the coroutine finishes.
boost::asio::awaitable<Result<CallerGrants, error::DispatcherError>> authorize_request(db::PgPool& db,
                                                                                      std::string_view method,
                                                                                      std::string_view rpc_id,
                                                                                      std::int32_t uid) {
  const std::string name(method);
  // The lambda captures by reference; `uid` and `name` live in the coroutine frame, which outlasts
  // the awaited call.
  auto rows = co_await db.with_connection([&](db::Tx& tx) { return fetch_method_grants(tx, uid, name); });
  co_return decide_grants(rows, method, rpc_id, uid);
}

}  // namespace ndd::auth
