// The reads and the one write of the authentication gate on the session tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::dispatcher::gate_store {

using db::DbError;
using db::Row;
using db::Timestamp;
using db::Tx;

// Lower-case hex SHA-384 of the text (96 characters): how temporary tokens are stored.
std::string temp_token_digest(std::string_view token);

// uid of the temporary token with that digest whose expires_at is later than `now`.
Result<std::optional<std::int32_t>, DbError> find_live_temp_token(Tx& tx, std::string_view token_hash,
                                                                  Timestamp now);

struct SessionUser {
  std::int32_t id = 0;
  std::optional<std::string> name;
  bool req_log = false;
  bool active = true;
  std::optional<Timestamp> locked_until;
};

struct LiveSession {
  std::int32_t session_id = 0;
  // The session's user; absent when the user row is missing or cannot be read.
  std::optional<SessionUser> user;
};

// A session with that cookie whose ts is later than `cutoff`, with its user.
Result<std::optional<LiveSession>, DbError> find_live_session(Tx& tx, std::string_view cookie, Timestamp cutoff);

// Moves the session's ts to `now`; false when the row has gone.
Result<bool, DbError> touch_session(Tx& tx, std::int32_t session_id, Timestamp now);

// The virtual hosts user `uid` may call from; empty: any.
Result<std::vector<std::string>, DbError> list_user_vhosts(Tx& tx, std::int32_t uid);

}  // namespace ndd::dispatcher::gate_store
