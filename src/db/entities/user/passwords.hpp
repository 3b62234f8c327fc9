// Password hashes, auth_creds.asswords (the table and its column are spelled so): one bcrypt
// hash per user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/entities/common.hpp"

namespace ndd::db::entities::user {

struct AuthCredsAsswordsRow {
  std::int32_t user_id = 0;
  std::string assword;
  static Result<AuthCredsAsswordsRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The user's password row; nullopt when the user has none.
Result<std::optional<AuthCredsAsswordsRow>, DbError> find_password(Tx& tx, std::int32_t user_id);

// Stores the hash as the user's only password row (insert, or replace the one there); the rows
// written (1).
Result<std::uint64_t, DbError> upsert_password(Tx& tx, std::int32_t user_id, std::string_view hash);

}  // namespace ndd::db::entities::user
