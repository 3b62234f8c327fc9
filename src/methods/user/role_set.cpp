/*
 * Changes a custom role in two stages: checks that read without a transaction, then one
 * transaction that does all the writing. The handler returns at the first refusal, so nothing is
 * written unless every check has passed. Privileges are changed by difference, with one list to
 * remove and one to add, while the scope list is replaced as a whole.
 */
#include "methods/user/role_set.hpp"

#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/common.hpp"
#include "db/entities/rbac/tables.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/user/area.hpp"
#include "methods/user/role_create.hpp"
#include "methods/user/role_escalation.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::role_set";

namespace rbac = db::entities::rbac;

// The lowest id role-set will change: 9999 is refused as a fixed role, 10000 goes on to the
// checks.
constexpr std::int32_t kFirstCustomRole = 10000;
// The outcome of the first read. It travels as a successful value, so that the error side of the
// result carries database failures alone.
enum class Refusal { None, NotFound, NameTaken };

// What the checks before the transaction read.
struct Prechecked {
  Refusal refusal = Refusal::None;
  std::set<std::int32_t> existing;
  // Optional because HeldPrivileges has no default constructor. Each successful return of the
  // callback has filled it, so the handler dereferences it without a test.
  std::optional<HeldPrivileges> held;
};

}  // namespace

// Collects both failures instead of stopping at the first. An id of 0 with a bad name gives two
// messages parted by a newline; a bad name alone gets no leading newline.
std::optional<std::string> RoleSetParams::validate() const {
  std::string failures;
  if (id < 1) failures = params::range_failure("id", 1, id);
  if (name) {
    if (auto bad = role_name_failure(*name)) failures += (failures.empty() ? "" : "\n") + *bad;
  }
  if (failures.empty()) return std::nullopt;
  return failures;
}

boost::asio::awaitable<frame::MethodResult> role_set(frame::RouteContext& ctx, RoleSetParams params) {
  NLOG_DEBUG(kLogTarget, "role-set: uid={}, role_id={}", ctx.caller.uid, params.id);
  if (auto allowed = frame::require_unrestricted(ctx, error::UserError::RoleSetAccessDenied()); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Ids from 1 to 9999 pass validate() and are turned away here, before any query, whether or not
  // such a role exists.
  if (params.id < kFirstCustomRole) co_return std::unexpected(error::UserError::RoleSetFixedRole());

  const std::int32_t uid = ctx.caller.uid;
  // Stands in for an absent list. The two references below point into `params` or at this vector
  // without copying, and the callbacks use them across several co_awaits, so it has to stay a
  // local of the whole coroutine.
  const std::vector<std::int32_t> no_ids;
  const std::vector<std::int32_t>& adding = params.add_privileges ? *params.add_privileges : no_ids;
  const std::vector<std::int32_t>& removing = params.remove_privileges ? *params.remove_privileges : no_ids;

  // The name, then the privileges: a forbidden privilege is refused before any privilege is read.
  auto found = co_await frame::method_tx(ctx.db, kArea, "role-set",
                                         [&](db::Tx& tx) -> Result<Refusal, db::DbError> {
                                           auto role = rbac::find_role_by_id(tx, params.id);
                                           if (!role) return std::unexpected(std::move(role.error()));
                                           if (!*role) return Refusal::NotFound;
                                           if (params.name) {
                                             auto same_name = rbac::find_roles_by_name(tx, *params.name);
                                             if (!same_name) return std::unexpected(std::move(same_name.error()));
                                             for (const auto& other : *same_name) {
                                               // The role's own row does not count as a conflict,
                                               // so sending its current name again is accepted.
                                               if (other.id != params.id) return Refusal::NameTaken;
                                             }
                                           }
                                           return Refusal::None;
                                         },
                                         {.mode = frame::TxMode::Connection});
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found == Refusal::NotFound) co_return std::unexpected(error::UserError::RoleSetRoleNotFound(params.id));
  if (*found == Refusal::NameTaken) co_return std::unexpected(error::UserError::RoleSetNameConflict(*params.name));

  // The whole list is tested before the database is asked about any id: [999999, 7111] is refused
  // as forbidden, not as an unknown privilege. Only additions are tested; the removal list is not.
  for (const std::int32_t id : adding) {
    if (is_role_management_privilege(id)) co_return std::unexpected(error::UserError::RoleSetForbiddenPrivilege());
  }
  // With nothing to add there is no privilege to look up and no right to compare, so both reads
  // are skipped.
  if (!adding.empty()) {
    auto checked = co_await frame::method_tx(ctx.db, kArea, "role-set",
                                             [&](db::Tx& tx) -> Result<Prechecked, db::DbError> {
                                               Prechecked out;
                                               auto existing = rbac::list_privileges_by_ids(tx, adding);
                                               if (!existing) return std::unexpected(std::move(existing.error()));
                                               // The query returns rows only for ids it finds, so
                                               // the set is what the requested ids are compared
                                               // with. An id repeated in the request matches the
                                               // same entry each time.
                                               for (const auto& p : *existing) out.existing.insert(p.id);
                                               auto held = read_held_privileges(tx, uid);
                                               if (!held) return std::unexpected(std::move(held.error()));
                                               out.held = std::move(*held);
                                               return out;
                                             },
                                             {.mode = frame::TxMode::Connection});
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // Goes through the request in its own order, so the refusal names the first unknown id the
    // caller sent. It runs before the test of held rights, which would otherwise report an unknown
    // id as one the caller lacks.
    for (const std::int32_t id : adding) {
      if (!checked->existing.contains(id)) {
        co_return std::unexpected(error::UserError::RoleSetPrivilegeNotFound(std::to_string(id)));
      }
    }
    // Whatever the role gains reaches every holder of it at once.
    if (auto lacking = first_not_held_unscoped(*checked->held, adding)) {
      NLOG_WARN(kLogTarget, "role-set: uid={} does not hold privilege {} unscoped", uid, *lacking);
      co_return std::unexpected(error::UserError::RoleSetPrivilegeNotHeld(std::to_string(*lacking)));
    }
  }
  // An absent list skips the test, and an empty one passes it because it has no entry to refuse.
  if (auto refused = params.scope_ids ? first_refused_scope(*params.scope_ids) : std::nullopt) {
    const auto id = std::to_string(refused->id);
    co_return std::unexpected(refused->self_referencing ? error::UserError::RoleSetSelfReferencingScope(id)
                                                        : error::UserError::RoleSetScopeNotFound(id));
  }

  // Unlike the reads, this call keeps the default mode, so that its writes commit together;
  // Connection mode would leave each statement standing alone.
  auto written = co_await frame::method_tx(ctx.db, kArea, "role-set", [&](db::Tx& tx) -> Result<void, db::DbError> {
    // Also locks the role's row until the commit, so two changes of one role run one after the other.
    rbac::ARoleChanges changes{.name = params.name, .creator = std::nullopt,
                               .modified_ts = std::optional<db::entities::Timestamp>(db::entities::utc_now())};
    // Comes before the privilege and scope writes so that its row lock covers them as well. It
    // runs even when the call carries no new name, since the modification time is always set.
    auto role = rbac::update_role(tx, params.id, changes);
    if (!role) return std::unexpected(std::move(role.error()));
    // Removal goes first, so an id in both lists ends up on the role: removing [5] and adding [5]
    // leaves 5 in place. The other order would take it away.
    auto removed = rbac::delete_role_privileges(tx, params.id, removing);
    if (!removed) return std::unexpected(std::move(removed.error()));
    auto added = rbac::insert_role_privileges(tx, params.id, adding);
    if (!added) return std::unexpected(std::move(added.error()));
    // Absent and empty differ here, unlike for the privilege lists. Absent leaves the stored
    // scopes alone; a present list first clears them, so an empty one leaves none.
    if (params.scope_ids) {
      auto cleared = rbac::delete_role_scopes(tx, params.id);
      if (!cleared) return std::unexpected(std::move(cleared.error()));
      std::vector<rbac::ManagementRoleScopesRow> pairs;
      for (const std::int32_t attr : *params.scope_ids) pairs.push_back({params.id, attr});
      auto scopes = rbac::insert_role_scopes(tx, pairs);
      if (!scopes) return std::unexpected(std::move(scopes.error()));
    }
    return {};
  });
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return nlohmann::json::object();
}

const frame::RouteRow kRoleSetRoute = frame::route<&role_set>("role-set", kLogTarget);

}  // namespace ndd::methods::user
