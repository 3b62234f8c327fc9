// What the request authentication gate asks of the stores: the temporary token, the session and
// the caller's endpoint. Each runs on the caller's transaction or connection; the gate itself
// (order of the checks, refusals and replies) belongs to the dispatcher core.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/entities/common.hpp"
#include "db/entities/session/sessions.hpp"

namespace ndd::auth {

using db::entities::Timestamp;

// A session is accepted while its ts is later than this long before now.
inline constexpr std::chrono::seconds kSessionLifetime{36000};
// A temporary token is valid this long after its issue.
inline constexpr std::chrono::minutes kTempTokenLifetime{5};
// The user an internal status-map request runs as.
inline constexpr std::int32_t kInternalStatusMapUser = 1;

// Whether the presented value is a temporary token ("tmp:" at its start).
bool is_temp_token(std::string_view token) noexcept;
// The two methods a temporary token admits: "user-set-password" and "auth-security-settings-get".
bool temp_token_allows(std::string_view method) noexcept;

struct TempTokenAdmission {
  std::int32_t uid = 0;
  std::string token_hash;  // the temporary-token marker of the admitted request
};

// The temporary token whose stored digest equals token_hash(token) and that has not expired at
// `now`; none otherwise (an exact comparison: the same token in other letter case is unknown).
Result<std::optional<TempTokenAdmission>, db::DbError> validate_temp_token(db::Tx& tx, std::string_view token,
                                                                          Timestamp now);

// The live session of the presented cookie (looked up by its digest, ts later than now minus the
// lifetime) with its user, which is present and active. None (no such session, its user gone or
// inactive) is logged at ERROR as "Session not found for cookie {}" with the cookie masked.
Result<std::optional<db::entities::session::SessionWithUser>, db::DbError> validate_session(db::Tx& tx,
                                                                                           std::string_view cookie,
                                                                                           Timestamp now);

// Slides an accepted session: its ts becomes the current time. A session gone meanwhile is an
// error (nothing updated).
Result<void, db::DbError> refresh_session(db::Tx& tx, std::int32_t session_id);

// Whether user `uid` may send from this virtual host and remote: the remote must end in an IPv4
// address ("Bad remote: {}" at ERROR otherwise, without a query); the vhost must be one of the
// user's rows when he has any; the address must lie in one of his networks when he has any
// ("valid remote has not been found for {}" at DEBUG otherwise).
Result<bool, db::DbError> check_endpoint(db::Tx& tx, std::int32_t uid, const std::optional<std::string>& vhost,
                                         const std::optional<std::string>& remote);

// The same check on lists read beforehand (admit_session): no query of its own.
bool endpoint_allowed(const std::vector<std::string>& vhosts, const std::vector<std::string>& remotes,
                      const std::optional<std::string>& vhost, const std::optional<std::string>& remote);

// validate_session and refresh_session in one statement, with the caller's endpoint lists. None
// (no live session, its user gone or inactive, or the session gone before its refresh) is logged
// like validate_session's.
Result<std::optional<db::entities::session::SessionAdmission>, db::DbError> admit_session(db::Tx& tx,
                                                                                         std::string_view cookie,
                                                                                         Timestamp now);
// The same for callers that run the statement themselves: its parameters for `cookie` at `now`,
// and the judgement of what it read, with the same log line.
std::vector<db::Param> session_admission_params(std::string_view cookie, Timestamp now);
Result<std::optional<db::entities::session::SessionAdmission>, db::DbError> judge_session_admission(
    Result<std::optional<db::entities::session::SessionAdmission>, db::DbError> found, std::string_view cookie);

// Ends the caller's session (auth-logout): deletes the session of the presented cookie when it
// belongs to `uid`; the rows deleted.
Result<std::uint64_t, db::DbError> logout_session(db::Tx& tx, std::string_view cookie, std::int32_t uid);

}  // namespace ndd::auth
