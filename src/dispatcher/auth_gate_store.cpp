/*
 * Runs the SQL behind the authentication gate, each statement inside a transaction the caller
 * opens and passes in. Statement errors come back as DbError, while a search that finds nothing
 * succeeds with an empty optional, so callers check two levels. A session is handled in two steps:
 * find_live_session yields the id that touch_session then needs.
 */
#include "dispatcher/auth_gate_store.hpp"

#include <openssl/evp.h>

#include "db/entities/common.hpp"

namespace ndd::dispatcher::gate_store {

using db::entities::field;

// Two characters per digest byte, high half first: 0x3c becomes "3c", and the 48 bytes of SHA-384
// become 96 characters.
std::string temp_token_digest(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha384(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

// The comparison is strict: a token whose expires_at equals `now` is already dead.
constexpr std::string_view kFindLiveTempToken =
    "SELECT uid FROM management.temp_token WHERE token_hash = $1 AND expires_at > $2 LIMIT 1";

Result<std::optional<std::int32_t>, DbError> find_live_temp_token(Tx& tx, std::string_view token_hash,
                                                                  Timestamp now) {
  auto rows = tx.query(kFindLiveTempToken, token_hash, now);
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<std::int32_t>{};
  return db::entities::decoding([&] { return std::optional<std::int32_t>(field<std::int32_t>((*rows)[0], "", "uid")); });
}

// The user's columns come through a left join so that a session without its user is told apart
// from no session.
constexpr std::string_view kFindLiveSession =
    "SELECT s.id AS s_id, u.id AS u_id, u.name AS u_name, u.req_log AS u_req_log, u.active AS u_active, "
    "u.locked_until AS u_locked_until FROM management.user_session s "
    "LEFT JOIN management.an_user u ON u.id = s.uid WHERE s.cookie = $1 AND s.ts > $2 LIMIT 1";

// Decodes in two passes because the failures weigh differently: an unreadable session id fails the
// call, an unreadable user only leaves `user` empty.
Result<std::optional<LiveSession>, DbError> find_live_session(Tx& tx, std::string_view cookie, Timestamp cutoff) {
  auto rows = tx.query(kFindLiveSession, cookie, cutoff);
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<LiveSession>{};
  const db::Row row = (*rows)[0];
  auto session = db::entities::decoding([&] {
    LiveSession s;
    s.session_id = field<std::int32_t>(row, "", "s_id");
    return s;
  });
  if (!session) return unexpected(session.error());
  // User columns that cannot be read count as a missing user.
  auto user = db::entities::decoding([&] {
    std::optional<SessionUser> u;
    // A null u_id is the left join's sign that the session has no user row.
    if (auto id = field<std::optional<std::int32_t>>(row, "", "u_id")) {
      u.emplace();
      u->id = *id;
      u->name = field<std::optional<std::string>>(row, "", "u_name");
      // A null req_log reads as false and a null active as true; a null name or locked_until stays
      // empty.
      u->req_log = field<std::optional<bool>>(row, "", "u_req_log").value_or(false);
      u->active = field<std::optional<bool>>(row, "", "u_active").value_or(true);
      u->locked_until = field<std::optional<Timestamp>>(row, "", "u_locked_until");
    }
    return u;
  });
  // One bad column, say u_name, drops the whole user, never just that field.
  if (user) session->user = std::move(*user);
  return std::optional<LiveSession>(std::move(*session));
}

constexpr std::string_view kTouchSession = "UPDATE management.user_session SET ts = $1 WHERE id = $2";

Result<bool, DbError> touch_session(Tx& tx, std::int32_t session_id, Timestamp now) {
  auto r = tx.execute(kTouchSession, now, session_id);
  if (!r) return unexpected(r.error());
  // Zero rows means the session was deleted after it was found.
  return r->affected_rows() == 1;
}

constexpr std::string_view kListUserVhosts = "SELECT vhost FROM management.valid_user_vhosts WHERE user_id = $1";

Result<std::vector<std::string>, DbError> list_user_vhosts(Tx& tx, std::int32_t uid) {
  auto rows = tx.query(kListUserVhosts, uid);
  if (!rows) return unexpected(rows.error());
  // One unreadable vhost fails the whole list. Skipping it could leave the list empty, which means
  // any host.
  return db::entities::decoding([&] {
    std::vector<std::string> out;
    for (const db::Row& row : *rows) out.push_back(field<std::string>(row, "", "vhost"));
    return out;
  });
}

}  // namespace ndd::dispatcher::gate_store
