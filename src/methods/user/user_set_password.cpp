/*
 * Changes an account's password and ends what was opened under the old one. The request is first
 * sorted into a kind of change and a target account, and a change of someone else's account is
 * judged by comparing the role assignments of both sides. Then the security settings are read and
 * the new hash is made, and last a single transaction, under a lock for that account, runs the
 * remaining checks and writes. The kind chosen at the start decides which of those checks run and
 * how must_change_password is set.
 */
#include "methods/user/user_set_password.hpp"

#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "auth/password.hpp"
#include "auth/password_policy.hpp"
#include "db/entities/auth_security_settings/settings.hpp"
#include "db/entities/session/sessions.hpp"
#include "db/entities/user/an_user.hpp"
#include "db/entities/user/passwords.hpp"
#include "db/entities/user/role_reach.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/auth.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

using frame::TxFailure;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_set_password";
// PostgreSQL frees this lock by itself at commit or rollback, so no path needs an unlock. Changes
// of one account queue behind each other, while changes of other accounts, having other keys, do
// not wait.
constexpr std::string_view kLockAccount = "SELECT pg_advisory_xact_lock($1::bigint)";
// Accounts 0 to 9 come with the system; only an unrestricted holder of the privilege sets theirs.
constexpr std::int32_t kFirstOrdinaryUser = 10;

using db::entities::auth_security_settings::ManagementAuthSecuritySettingsRow;
using db::entities::user::RoleAssignmentReach;

ndd::auth::PasswordPolicy policy_of(const ManagementAuthSecuritySettingsRow& row) {
  return {.min_length = row.password_min_length,
          .require_uppercase = row.password_require_uppercase,
          .require_lowercase = row.password_require_lowercase,
          .require_digits = row.password_require_digits,
          .require_special = row.password_require_special};
}

// The privilege comes through role assignments; one without scope values (of a role that
// declares none) reaches every account. Otherwise the caller reaches an account of id 10 or more
// whose every assignment is scoped to tenants among the caller's own.
bool reaches(const std::vector<RoleAssignmentReach>& caller, std::int32_t target_id,
             const std::vector<RoleAssignmentReach>& target) {
  // With caller tenants {3, 5}, target 42 holding assignments for {3} and {5} is reached; one
  // holding {3, 7} is not, because 7 is missing from the set.
  std::set<std::int32_t> tenants;
  for (const auto& a : caller) {
    // One such assignment settles the matter at once, before the id is looked at, so it also opens
    // accounts 0 to 9. An assignment without values whose role does declare scopes does not count
    // as unrestricted.
    if (!a.has_scope_values && !a.role_declares_scopes) return true;
    tenants.insert(a.vdc_ids.begin(), a.vdc_ids.end());
  }
  // A target without assignments must be refused here: the loop below would find nothing to object
  // to and let it through.
  if (target_id < kFirstOrdinaryUser || target.empty() || tenants.empty()) return false;
  for (const auto& a : target) {
    // A target assignment that is not bound to tenants may reach further than the caller does, so
    // a single one is enough to refuse.
    if (!a.has_scope_values || a.vdc_ids.empty()) return false;
    for (const auto vdc : a.vdc_ids)
      if (!tenants.contains(vdc)) return false;
  }
  return true;
}

// What the preparing step hands to the transaction, held by value so that it outlives the
// connection it was read on.
struct Prepared {
  ManagementAuthSecuritySettingsRow policy;
  std::string hash;
};

// Holds references only: the parameters, the prepared values and the caller must live until the
// transaction has ended, which they do as locals and arguments of the waiting coroutine.
struct Change {
  const std::string& password;
  const std::string& hash;
  const ManagementAuthSecuritySettingsRow& policy;
  const frame::AuthenticatedCaller& caller;
  std::int32_t target = 0;
  PasswordChangeKind kind = PasswordChangeKind::SelfService;
};

// The lock comes first so that the token, the account and the current password are read while no
// other change holding this lock can alter them. The first failure is returned and skips every
// later step.
Result<void, TxFailure> set_password_in_transaction(db::Tx& tx, const Change& c) {
  namespace user = db::entities::user;
  namespace session = db::entities::session;
  using error::UserError;
  if (auto locked = tx.exec(kLockAccount, std::int64_t{c.target}); !locked) return unexpected(TxFailure(locked.error()));
  NLOG_DEBUG(kLogTarget, "user-set-password: advisory lock acquired for target_id={}", c.target);

  if (c.kind == PasswordChangeKind::TemporaryToken) {
    // The token is looked up again under the lock, since it may have expired or been deleted after
    // the request was admitted. The hash can be dereferenced because this kind is chosen only when
    // the caller has one.
    auto token = session::find_temp_token(tx, *c.caller.temp_token_hash, db::entities::utc_now());
    if (!token) return unexpected(TxFailure(token.error()));
    if (!*token) return unexpected(TxFailure(error::AuthError::TempTokenExpired()));
  }

  auto account = user::find_user_by_id(tx, c.target);
  if (!account) {
    NLOG_ERROR(kLogTarget, "user-set-password: failed to load target user: {}", account.error().text());
    return unexpected(TxFailure(account.error()));
  }
  if (!*account) return unexpected(TxFailure(UserError::SetPasswordUserNotFound()));

  // This waits for the account because the policy check also takes the user's name; an account
  // without a name is checked with empty text.
  if (auto broken = ndd::auth::check_password_policy(c.password, (*account)->name.value_or(""), policy_of(c.policy)))
    return unexpected(TxFailure(std::move(*broken)));

  // An administrative change skips the comparison with the current password. For the other kinds,
  // an account that has no stored password yet has nothing to compare and passes.
  if (c.kind != PasswordChangeKind::Administrative) {
    auto current = user::find_password(tx, c.target);
    if (!current) return unexpected(TxFailure(current.error()));
    if (*current && ndd::auth::verify_password(c.password, (*current)->assword))
      return unexpected(TxFailure(UserError::SetPasswordSameAsCurrent()));
  }

  user::AnUserChanges changes;
  changes.modified = std::optional(db::entities::utc_now());
  // A password set by someone else has to be replaced by its owner, while one set through a
  // temporary token settles that demand. A self-service change assigns neither value.
  if (c.kind == PasswordChangeKind::Administrative) changes.must_change_password = true;
  if (c.kind == PasswordChangeKind::TemporaryToken) changes.must_change_password = false;
  if (auto updated = user::update_user(tx, c.target, changes); !updated) {
    // The account was found above, so no updated row means that it has gone since; the answer is
    // the same as if it had never been found.
    if (updated.error().kind == db::DbErrorKind::NotUpdated)
      return unexpected(TxFailure(UserError::SetPasswordUserNotFound()));
    return unexpected(TxFailure(updated.error()));
  }
  // An upsert, so an account without a stored password gets its first one here.
  if (auto stored = user::upsert_password(tx, c.target, c.hash); !stored) return unexpected(TxFailure(stored.error()));

  // A temporary token handed out for the old password must not outlive it, whoever changed it.
  if (auto tokens = session::delete_user_temp_tokens(tx, c.target); !tokens)
    return unexpected(TxFailure(error::DispatcherError::DatabaseError(tokens.error().text())));
  // No session is spared: a user who changes the own password loses the calling session too.
  auto ended = session::delete_user_sessions(tx, c.target);
  if (!ended) return unexpected(TxFailure(ended.error()));
  NLOG_DEBUG(kLogTarget, "user-set-password: invalidated {} session(s) for target_id={}", *ended, c.target);
  return {};
}

}  // namespace

// Length is measured in bytes, not characters: 40 characters of two bytes each make 80 bytes and
// are refused, though they number fewer than 72. The password policy is not looked at here, as it
// needs the database.
Result<UserSetPasswordParams, error::DispatcherError> UserSetPasswordParams::parse(
    const jsonrpc::JsonRpcRequest& request) {
  auto p = params::parse_params<UserSetPasswordParams>(request);
  if (!p) return p;
  // bcrypt would silently use only the first 72 bytes, and stops at a NUL byte.
  if (!auth::is_password_shaped(p->password) || p->password.size() > ndd::auth::kMaxPasswordBytes ||
      p->password.find('\0') != std::string::npos)
    return unexpected(error::UserError::SetPasswordBadPassword());
  return p;
}

boost::asio::awaitable<frame::MethodResult> user_set_password(frame::RouteContext& ctx,
                                                                   UserSetPasswordParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-set-password: uid={}", uid);

  std::int32_t target = uid;
  PasswordChangeKind kind = PasswordChangeKind::SelfService;
  // The token case is tested first, so a token session that names another id is refused whatever
  // privileges it has. Naming one's own id is the same as leaving it out and needs no privilege.
  if (ctx.caller.temp_token_hash) {
    if (params.id && *params.id != uid) co_return unexpected(error::AuthError::TempTokenSelfOnly());
    kind = PasswordChangeKind::TemporaryToken;
  } else if (params.id && *params.id != uid) {
    target = *params.id;
    if (!ctx.grants.has_privilege(SET_OTHER_PASSWORD_PRIVILEGE)) {
      NLOG_ERROR(kLogTarget, "user-set-password: access denied for uid={}, target_id={}", uid, target);
      co_return unexpected(error::DispatcherError(error::AccessDenied{}));
    }
    kind = PasswordChangeKind::Administrative;
    // Holding the privilege is not enough; where it applies matters as well. The caller's
    // assignments are therefore read for this privilege alone, the target's without a privilege
    // filter.
    auto reach = co_await frame::method_tx(
        ctx.db, kArea, "user-set-password",
        [&](db::Tx& tx)
            -> Result<std::pair<std::vector<RoleAssignmentReach>, std::vector<RoleAssignmentReach>>, db::DbError> {
          auto mine = db::entities::user::role_assignment_reach(tx, uid, SET_OTHER_PASSWORD_PRIVILEGE);
          if (!mine) return unexpected(std::move(mine.error()));
          auto theirs = db::entities::user::role_assignment_reach(tx, target, std::nullopt);
          if (!theirs) return unexpected(std::move(theirs.error()));
          return std::pair{std::move(*mine), std::move(*theirs)};
        },
        {.mode = frame::TxMode::Connection});
    if (!reach) co_return unexpected(std::move(reach.error()));
    if (!reaches(reach->first, target, reach->second)) {
      NLOG_ERROR(kLogTarget, "user-set-password: access denied for uid={}, target_id={}", uid, target);
      co_return unexpected(error::DispatcherError(error::AccessDenied{}));
    }
  }

  // The policy is read and the hash made before the transaction, so the account's lock is never
  // held while hashing; both run on the pool's thread, off the event loop.
  enum class Miss { None, Settings, NoSettings, Hash };
  // The body returns an empty optional, not a database error, when the settings row is absent or
  // hashing fails; this variable, captured by reference, tells the two apart afterwards.
  Miss miss = Miss::None;
  std::string miss_text;
  auto prepared = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        const std::string text = e.text();
        NLOG_ERROR(kLogTarget, "user-set-password: failed to load security settings: {}", text);
        return error::UserError::DbError(text);
      },
      [&](db::Tx& tx) -> Result<std::optional<Prepared>, db::DbError> {
        auto settings = db::entities::auth_security_settings::fetch_auth_security_settings(tx);
        if (!settings) {
          miss = Miss::Settings;
          return unexpected(std::move(settings.error()));
        }
        if (!*settings) {
          miss = Miss::NoSettings;
          return std::nullopt;
        }
        auto hash = ndd::auth::hash_password(params.password, ndd::auth::kDefaultBcryptCost);
        if (!hash) {
          miss = Miss::Hash;
          miss_text = "bcrypt hash error: " + hash.error();
          return std::nullopt;
        }
        return Prepared{std::move(**settings), std::move(*hash)};
      },
      frame::TxMode::Connection);
  if (!prepared) co_return unexpected(std::move(prepared.error()));
  if (miss == Miss::NoSettings) {
    NLOG_ERROR(kLogTarget, "user-set-password: auth_security_settings not found");
    co_return unexpected(error::UserError::DbError("auth_security_settings not found"));
  }
  if (miss == Miss::Hash) co_return unexpected(error::UserError::DbError(std::move(miss_text)));

  // The inner optional is filled by now: both outcomes that leave it empty have returned above.
  const Change change{params.password, (*prepared)->hash, (*prepared)->policy, ctx.caller, target, kind};
  auto done = co_await frame::method_tx(ctx.db, kArea, "user-set-password",
                                             [&](db::Tx& tx) { return set_password_in_transaction(tx, change); },
                                             {.log = frame::TxLog::BeginAndCommit, .log_target = kLogTarget});
  if (!done) co_return unexpected(std::move(done.error()));
  NLOG_INFO(kLogTarget, "user-set-password: uid={} target_id={} succeeded", uid, target);
  co_return nlohmann::json::object();
}

const frame::RouteRow kUserSetPasswordRoute = frame::route<&user_set_password>("user-set-password", kLogTarget);

}  // namespace ndd::methods::user
