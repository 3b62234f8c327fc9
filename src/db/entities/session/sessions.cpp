#include "db/entities/session/sessions.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ndd::db::entities::session {

Result<ManagementUserSessionRow, DbError> ManagementUserSessionRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return ManagementUserSessionRow{field<std::int32_t>(row, p, "id"), field<std::int32_t>(row, p, "uid"),
                                    field<std::string>(row, p, "token"), field<std::string>(row, p, "cookie"),
                                    field<Timestamp>(row, p, "ts")};
  });
}

Result<ManagementTempTokenRow, DbError> ManagementTempTokenRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return ManagementTempTokenRow{field<std::int32_t>(row, p, "id"), field<std::int32_t>(row, p, "uid"),
                                  field<std::string>(row, p, "token_hash"), field<Timestamp>(row, p, "created_at"),
                                  field<Timestamp>(row, p, "expires_at")};
  });
}

Result<SessionWithUser, DbError> SessionWithUser::decode(const Row& row, std::string_view) {
  auto session = ManagementUserSessionRow::decode(row, "A_");
  if (!session) return unexpected(std::move(session.error()));
  SessionWithUser out{std::move(*session), std::nullopt};
  // User columns that cannot be read count as a missing user, not as a failed lookup.
  if (!row.is_null(prefixed_name("B_", "id"))) {
    auto user = user::ManagementAnUserRow::decode(row, "B_");
    if (user) out.user = std::move(*user);
  }
  return out;
}

// The live session of a cookie with its user; also the first part of kAdmitSession.
#define NDD_FIND_SESSION \
    "SELECT s.id AS \"A_id\", s.uid AS \"A_uid\", s.token AS \"A_token\", s.cookie AS \"A_cookie\", " \
    "s.ts AS \"A_ts\", u.id AS \"B_id\", u.name AS \"B_name\", u.fullname AS \"B_fullname\", " \
    "u.user_params AS \"B_user_params\", u.active AS \"B_active\", u.created AS \"B_created\", " \
    "u.modified AS \"B_modified\", u.req_log AS \"B_req_log\", u.gi_account AS \"B_gi_account\", " \
    "u.failed_login_attempts AS \"B_failed_login_attempts\", u.first_failed_at AS \"B_first_failed_at\", " \
    "u.locked_until AS \"B_locked_until\", u.must_change_password AS \"B_must_change_password\" " \
    "FROM management.user_session s LEFT JOIN management.an_user u ON s.uid = u.id " \
    "WHERE s.cookie = $1 AND s.ts > $2 LIMIT 1"

constexpr std::string_view kFindSession = NDD_FIND_SESSION;

Result<std::optional<SessionWithUser>, DbError> find_session(Tx& tx, std::string_view cookie, Timestamp not_before) {
  return read_one<SessionWithUser>(tx, kFindSession, cookie, not_before);
}

constexpr std::string_view kTouchSession = "UPDATE management.user_session SET ts = now() WHERE id = $1";

Result<std::uint64_t, DbError> touch_session(Tx& tx, std::int32_t id) { return rows_affected(tx, kTouchSession, id); }

// The lookup of kFindSession, the refresh of kTouchSession for an active user, the lists the
// endpoint check reads and the grants' generation, in one round trip. The refresh writes only a
// ts older than a second (as this statement's snapshot saw it), so the requests of one session
// do not queue on its row; the session's expiry still moves to within that second. A ts that
// fresh counts as refreshed.
constexpr std::string_view kAdmitSession =
    "WITH s AS (" NDD_FIND_SESSION "), "
    "touched AS (UPDATE management.user_session t SET ts = now() FROM s WHERE t.id = s.\"A_id\" "
    "AND s.\"B_active\" IS TRUE AND s.\"A_ts\" < now() - interval '1 second' RETURNING t.id) "
    "SELECT s.*, (EXISTS (SELECT 1 FROM touched) OR (s.\"B_active\" IS TRUE "
    "AND s.\"A_ts\" >= now() - interval '1 second')) AS refreshed, "
    "(SELECT g.n FROM management.grants_generation g) AS grants_generation, "
    "COALESCE((SELECT json_agg(v.vhost ORDER BY v.vhost) FROM management.valid_user_vhosts v "
    "WHERE v.user_id = s.\"A_uid\"), '[]'::json) AS vhosts, "
    "COALESCE((SELECT json_agg(r.remote ORDER BY r.remote) FROM management.valid_user_remotes r "
    "WHERE r.user_id = s.\"A_uid\"), '[]'::json) AS remotes "
    "FROM s";

namespace {
std::vector<std::string> texts_of(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  out.reserve(list.size());
  for (const auto& v : list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}
}  // namespace

#undef NDD_FIND_SESSION

Result<std::optional<SessionAdmission>, DbError> admit_session(Tx& tx, std::string_view cookie,
                                                               Timestamp not_before) {
  auto rows = tx.query(kAdmitSession, cookie, not_before);
  if (!rows) return unexpected(rows.error());
  return read_session_admission(*rows);
}

std::string_view admit_session_statement() { return kAdmitSession; }

Result<std::optional<SessionAdmission>, DbError> read_session_admission(const Rows& rows) {
  if (rows.empty()) return std::optional<SessionAdmission>{};
  const auto& row = rows[0];
  auto found = SessionWithUser::decode(row, {});
  if (!found) return unexpected(std::move(found.error()));
  return decoding([&] {
    SessionAdmission out{std::move(*found), row.get<bool>("refreshed"), texts_of(row.get<nlohmann::json>("vhosts")),
                         texts_of(row.get<nlohmann::json>("remotes")),
                         row.get<std::optional<std::int64_t>>("grants_generation")};
    return std::optional<SessionAdmission>(std::move(out));
  });
}

constexpr std::string_view kInsertSession =
    "INSERT INTO management.user_session (uid, token, cookie, ts) VALUES ($1, $2, $3, $4) "
    "RETURNING id, uid, token, cookie, ts";

Result<ManagementUserSessionRow, DbError> insert_session(Tx& tx, const NewUserSession& s) {
  return insert_one_record<ManagementUserSessionRow>(tx, kInsertSession,
                                                     {Param(s.uid), Param(s.token), Param(s.cookie), Param(s.ts)});
}

constexpr std::string_view kDeleteSession = "DELETE FROM management.user_session WHERE cookie = $1 AND uid = $2";

Result<std::uint64_t, DbError> delete_session(Tx& tx, std::string_view cookie, std::int32_t uid) {
  return rows_affected(tx, kDeleteSession, cookie, uid);
}

constexpr std::string_view kDeleteUserSessions = "DELETE FROM management.user_session WHERE uid = $1";

Result<std::uint64_t, DbError> delete_user_sessions(Tx& tx, std::int32_t uid) {
  return rows_affected(tx, kDeleteUserSessions, uid);
}

constexpr std::string_view kPurgeStaleSessions =
    "DELETE FROM management.user_session WHERE ts < (now() - interval '10 hours')";

Result<std::uint64_t, DbError> purge_stale_sessions(Tx& tx) { return rows_affected(tx, kPurgeStaleSessions); }

constexpr std::string_view kFindTempToken =
    "SELECT id, uid, token_hash, created_at, expires_at FROM management.temp_token "
    "WHERE token_hash = $1 AND expires_at > $2 LIMIT 1";

Result<std::optional<ManagementTempTokenRow>, DbError> find_temp_token(Tx& tx, std::string_view token_hash,
                                                                      Timestamp now) {
  return read_one<ManagementTempTokenRow>(tx, kFindTempToken, token_hash, now);
}

constexpr std::string_view kInsertTempToken =
    "INSERT INTO management.temp_token (uid, token_hash, created_at, expires_at) VALUES ($1, $2, $3, $4) "
    "RETURNING id, uid, token_hash, created_at, expires_at";

Result<ManagementTempTokenRow, DbError> insert_temp_token(Tx& tx, const NewTempToken& t) {
  return insert_one_record<ManagementTempTokenRow>(
      tx, kInsertTempToken, {Param(t.uid), Param(t.token_hash), Param(t.created_at), Param(t.expires_at)});
}

constexpr std::string_view kDeleteUserTempTokens = "DELETE FROM management.temp_token WHERE uid = $1";

Result<std::uint64_t, DbError> delete_user_temp_tokens(Tx& tx, std::int32_t uid) {
  return rows_affected(tx, kDeleteUserTempTokens, uid);
}

}  // namespace ndd::db::entities::session
