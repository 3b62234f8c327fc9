// Login sessions (management.user_session) and the temporary tokens of users who must change
// their password (management.temp_token). The stores keep and compare digests only: what the
// digests are made of is the login's and the gate's business.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "db/entities/common.hpp"
#include "db/entities/user/an_user.hpp"

namespace ndd::db::entities::session {

// management.user_session (primary key id).
struct ManagementUserSessionRow {
  std::int32_t id = 0;
  std::int32_t uid = 0;
  std::string token;
  std::string cookie;
  Timestamp ts{};
  static Result<ManagementUserSessionRow, DbError> decode(const Row& row, std::string_view prefix);
};

// management.temp_token (primary key id).
struct ManagementTempTokenRow {
  std::int32_t id = 0;
  std::int32_t uid = 0;
  std::string token_hash;
  Timestamp created_at{};
  Timestamp expires_at{};
  static Result<ManagementTempTokenRow, DbError> decode(const Row& row, std::string_view prefix);
};

// A session with its user, read in one statement: the session under "A_", the user under "B_";
// the user is absent when its columns are null or cannot be read.
struct SessionWithUser {
  ManagementUserSessionRow session;
  std::optional<user::ManagementAnUserRow> user;
  static Result<SessionWithUser, DbError> decode(const Row& row, std::string_view prefix);
};

// The session whose stored cookie equals `cookie` and whose ts is later than `not_before`.
Result<std::optional<SessionWithUser>, DbError> find_session(Tx& tx, std::string_view cookie, Timestamp not_before);

// Sets the session's ts to the current time (an accepted request); the rows changed.
Result<std::uint64_t, DbError> touch_session(Tx& tx, std::int32_t id);

// What the authentication gate reads of a session in one statement: the session with its user,
// whether its ts was refreshed (exactly when the user is active; a ts less than a second old
// counts as refreshed and is not written again), the user's allowed virtual hosts and remote
// networks (empty: no restriction), each in ascending order, and the generation of the grants
// as that statement saw it (moved by every committed change of roles, privileges, scopes or
// users; absent when the counter's row is missing).
struct SessionAdmission {
  SessionWithUser found;
  bool refreshed = false;
  std::vector<std::string> vhosts;
  std::vector<std::string> remotes;
  std::optional<std::int64_t> grants_generation;
};

// find_session, touch_session of an active user's session and the endpoint lists, as one
// statement; none when no live session has `cookie`.
Result<std::optional<SessionAdmission>, DbError> admit_session(Tx& tx, std::string_view cookie, Timestamp not_before);
// The same statement, for callers that run it themselves ($1 the cookie, $2 not_before), and the
// reading of its rows.
std::string_view admit_session_statement();
Result<std::optional<SessionAdmission>, DbError> read_session_admission(const Rows& rows);

struct NewUserSession {
  std::int32_t uid = 0;
  std::string token;
  std::string cookie;
  Timestamp ts{};
};
// Inserts a session and returns it as stored.
Result<ManagementUserSessionRow, DbError> insert_session(Tx& tx, const NewUserSession& session);

// Deletes the session stored under `cookie` when it belongs to `uid` (logout); the rows deleted.
Result<std::uint64_t, DbError> delete_session(Tx& tx, std::string_view cookie, std::int32_t uid);
// Deletes every session of the user (password set, user deleted); the rows deleted.
Result<std::uint64_t, DbError> delete_user_sessions(Tx& tx, std::int32_t uid);
// Deletes the sessions idle for more than 10 hours (the periodic timer); the rows deleted.
Result<std::uint64_t, DbError> purge_stale_sessions(Tx& tx);

// The temporary token stored under `token_hash` whose expires_at is later than `now`.
Result<std::optional<ManagementTempTokenRow>, DbError> find_temp_token(Tx& tx, std::string_view token_hash,
                                                                      Timestamp now);

struct NewTempToken {
  std::int32_t uid = 0;
  std::string token_hash;
  Timestamp created_at{};
  Timestamp expires_at{};
};
// Inserts a temporary token and returns it as stored.
Result<ManagementTempTokenRow, DbError> insert_temp_token(Tx& tx, const NewTempToken& token);

// Deletes every temporary token of the user; the rows deleted.
Result<std::uint64_t, DbError> delete_user_temp_tokens(Tx& tx, std::int32_t uid);

}  // namespace ndd::db::entities::session
