/*
 * Decides whether a request's credential and origin are acceptable. The presented secret is turned
 * into a digest and looked up on the caller's transaction. A database failure comes back as an
 * error, while an unknown, expired or unusable credential comes back as an empty optional, so
 * callers have to test both levels. A session can be checked in steps, with validate_session,
 * refresh_session and check_endpoint, or by admit_session, whose result already says whether the
 * refresh took place and is judged by judge_session_admission. endpoint_allowed works on plain
 * lists and so serves either way.
 */
#include "auth/gate.hpp"

#include <utility>

#include "auth/network.hpp"
#include "auth/tokens.hpp"
#include "db/entities/session/auth_events.hpp"
#include "db/entities/session/valid_user_remotes.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::auth {

namespace session = db::entities::session;

bool is_temp_token(std::string_view token) noexcept { return token.starts_with(kTempTokenPrefix); }

bool temp_token_allows(std::string_view method) noexcept {
  return method == "user-set-password" || method == "auth-security-settings-get";
}

Result<std::optional<TempTokenAdmission>, db::DbError> validate_temp_token(db::Tx& tx, std::string_view token,
                                                                          Timestamp now) {
  auto hash = token_hash(token);
  auto row = session::find_temp_token(tx, hash, now);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return std::optional<TempTokenAdmission>();
  // The hash can be moved only now, after the lookup has used it. The admission carries this
  // digest onward, not the presented token.
  return std::optional<TempTokenAdmission>(TempTokenAdmission{(*row)->uid, std::move(hash)});
}

Result<std::optional<session::SessionWithUser>, db::DbError> validate_session(db::Tx& tx, std::string_view cookie,
                                                                             Timestamp now) {
  // The store gets the oldest acceptable time, not the lifetime: at 20:00 a lifetime of 36000
  // seconds gives 10:00 as the bound.
  auto found = session::find_session(tx, session_cookie_digest(cookie), now - kSessionLifetime);
  if (!found) return found;
  // A session whose account has gone or been deactivated admits nobody.
  if (!*found || !(*found)->user || !(*found)->user->active) {
    // A missing session, a missing user and an inactive user share one message and one empty
    // result, so the caller cannot tell them apart.
    NLOG_ERROR(kLogTarget, "Session not found for cookie {}", masked_secret(cookie));
    return std::optional<session::SessionWithUser>();
  }
  return found;
}

Result<void, db::DbError> refresh_session(db::Tx& tx, std::int32_t session_id) {
  auto n = session::touch_session(tx, session_id);
  if (!n) return unexpected(std::move(n.error()));
  if (*n == 0) return unexpected(db::DbError::not_updated());
  return {};
}

bool endpoint_allowed(const std::vector<std::string>& vhosts, const std::vector<std::string>& remotes,
                      const std::optional<std::string>& vhost, const std::optional<std::string>& remote) {
  // Checked before the lists, so a remote without a usable address is refused even for a user who
  // has no restrictions.
  const auto address = extract_remote_address(remote.value_or(std::string()));
  if (!address) {
    NLOG_ERROR(kLogTarget, "Bad remote: {}", remote.value_or(std::string()));
    return false;
  }
  if (!vhosts.empty()) {
    // An absent vhost is compared as an empty string, so it passes a non-empty list only if that
    // list holds an empty entry.
    const std::string& given = vhost ? *vhost : std::string();
    bool listed = false;
    for (const auto& v : vhosts) listed = listed || v == given;
    if (!listed) return false;
  }
  if (remotes.empty()) return true;
  const auto ip = ParsedNetwork::parse(*address);
  if (ip) {
    for (const auto& r : remotes) {
      const auto net = ParsedNetwork::parse(r);
      // A row that does not parse matches nothing. If no row parses, the address is refused,
      // because the list itself is not empty.
      if (net && net->contains(*ip)) return true;
    }
  }
  NLOG_DEBUG(kLogTarget, "valid remote has not been found for {}", *address);
  return false;
}

Result<bool, db::DbError> check_endpoint(db::Tx& tx, std::int32_t uid, const std::optional<std::string>& vhost,
                                         const std::optional<std::string>& remote) {
  // Parsing here first saves both queries. endpoint_allowed repeats the parse on the same input
  // and so returns false, although empty lists would otherwise admit.
  if (!extract_remote_address(remote.value_or(std::string())))
    return endpoint_allowed({}, {}, vhost, remote);  // logs the bad remote, asks nothing
  auto vhosts = session::list_user_vhosts(tx, uid);
  if (!vhosts) return unexpected(std::move(vhosts.error()));
  auto remotes = session::list_user_remotes(tx, uid);
  if (!remotes) return unexpected(std::move(remotes.error()));
  std::vector<std::string> vhost_list, remote_list;
  for (auto& row : *vhosts) vhost_list.push_back(std::move(row.vhost));
  for (auto& row : *remotes) remote_list.push_back(std::move(row.remote));
  return endpoint_allowed(vhost_list, remote_list, vhost, remote);
}

Result<std::optional<session::SessionAdmission>, db::DbError> admit_session(db::Tx& tx, std::string_view cookie,
                                                                           Timestamp now) {
  return judge_session_admission(session::admit_session(tx, session_cookie_digest(cookie), now - kSessionLifetime),
                                 cookie);
}

std::vector<db::Param> session_admission_params(std::string_view cookie, Timestamp now) {
  std::vector<db::Param> out;
  out.reserve(2);
  // Digest first, then the time bound: the same order in which admit_session passes them.
  out.emplace_back(session_cookie_digest(cookie));
  out.emplace_back(now - kSessionLifetime);
  return out;
}

Result<std::optional<session::SessionAdmission>, db::DbError> judge_session_admission(
    Result<std::optional<session::SessionAdmission>, db::DbError> found, std::string_view cookie) {
  if (!found) return found;
  // A session whose account has gone or been deactivated admits nobody.
  if (!*found || !(*found)->found.user || !(*found)->found.user->active || !(*found)->refreshed) {
    // An unset `refreshed` counts as no session here, whereas refresh_session reports a session
    // that has gone as an error.
    NLOG_ERROR(kLogTarget, "Session not found for cookie {}", masked_secret(cookie));
    return std::optional<session::SessionAdmission>();
  }
  return found;
}

Result<std::uint64_t, db::DbError> logout_session(db::Tx& tx, std::string_view cookie, std::int32_t uid) {
  // A count of 0 is an ordinary result here, not an error.
  return session::delete_session(tx, session_cookie_digest(cookie), uid);
}

}  // namespace ndd::auth
