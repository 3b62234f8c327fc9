/*
 * Folds one user's grant rows into a summary per privilege and measures other grants against it,
 * so that a role change can be refused when it would hand on more than the giver has.
 * read_held_privileges loads the rows inside the transaction it is given; every comparison after
 * that is a lookup in memory. The free functions return the offending id rather than a yes or no,
 * which lets a handler name it in its refusal.
 */
#include "methods/user/role_escalation.hpp"

#include <tuple>

#include "auth/grants.hpp"

namespace ndd::methods::user {

namespace rbac = db::entities::rbac;

HeldPrivileges::HeldPrivileges(const std::vector<rbac::PrivilegeGrantRow>& rows) {
  for (const auto& row : rows) {
    // Several rows for one privilege add up in one entry. A row with an attribute but neither the
    // self-referencing flag nor a value still creates the entry, yet it covers nothing.
    Held& held = held_[row.privilege_id];
    if (!row.attr_id) {
      held.unscoped = true;
    } else if (row.self_referencing) {
      held.self_attributes.insert(*row.attr_id);
    } else if (row.value) {
      held.values.emplace(*row.attr_id, *row.value);
    }
  }
}

bool HeldPrivileges::holds_unscoped(std::int32_t privilege_id) const {
  const auto it = held_.find(privilege_id);
  return it != held_.end() && it->second.unscoped;
}

bool HeldPrivileges::covers(const rbac::PrivilegeGrantRow& grant) const {
  const auto it = held_.find(grant.privilege_id);
  if (it == held_.end()) return false;
  const Held& held = it->second;
  if (held.unscoped) return true;
  if (!grant.attr_id) return false;
  if (grant.self_referencing) return held.self_attributes.contains(*grant.attr_id);
  // Attribute and value must match as a pair: holding (1, 7) covers value 7 of attribute 1, not
  // value 8. A scoped grant without a value is covered only by an unscoped holding.
  return grant.value && held.values.contains({*grant.attr_id, *grant.value});
}

Result<HeldPrivileges, db::DbError> read_held_privileges(db::Tx& tx, std::int32_t uid) {
  auto rows = rbac::list_privilege_grants_of_user(tx, uid);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return HeldPrivileges(*rows);
}

std::optional<std::int32_t> first_uncovered_gain(const HeldPrivileges& giver,
                                                 const std::vector<rbac::PrivilegeGrantRow>& before,
                                                 const std::vector<rbac::PrivilegeGrantRow>& after) {
  // Grants are told apart by the role they come through: a role's privileges must be the
  // giver's own even where the user holds them through another role already.
  using Key = std::tuple<std::int32_t, std::int32_t, std::optional<std::int32_t>, std::optional<std::int32_t>>;
  std::set<Key> had;
  // With privilege 5 held through role 10001 before, and through 10001 and 10002 after, the second
  // row has a new key and is tested against the giver.
  for (const auto& g : before) had.emplace(g.role_id, g.privilege_id, g.attr_id, g.value);
  std::optional<std::int32_t> first;
  for (const auto& g : after) {
    if (had.contains(Key{g.role_id, g.privilege_id, g.attr_id, g.value}) || giver.covers(g)) continue;
    // The rows may come in any order, so the scan runs to the end: uncovered gains 30 and then 12
    // give 12.
    if (!first || g.privilege_id < *first) first = g.privilege_id;
  }
  return first;
}

std::optional<std::int32_t> first_not_held_unscoped(const HeldPrivileges& giver,
                                                    const std::vector<std::int32_t>& privilege_ids) {
  for (const std::int32_t id : privilege_ids) {
    if (!giver.holds_unscoped(id)) return id;
  }
  return std::nullopt;
}

std::optional<RefusedScope> first_refused_scope(const std::vector<std::int32_t>& scope_ids) {
  constexpr std::int32_t kSelfReferencingScope = 2;
  for (const std::int32_t id : scope_ids)
    if (id != ndd::auth::kVdcScopeAttribute) return RefusedScope{id, id == kSelfReferencingScope};
  return std::nullopt;
}

}  // namespace ndd::methods::user
