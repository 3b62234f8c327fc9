/*
 * Reads and writes the one password row a user has, on the caller's transaction. The upsert relies
 * on user_id being unique in the table, so a second hash for the same user overwrites the first
 * instead of adding a row that find_password might miss.
 */
#include "db/entities/user/passwords.hpp"

namespace ndd::db::entities::user {

Result<AuthCredsAsswordsRow, DbError> AuthCredsAsswordsRow::decode(const Row& row, std::string_view p) {
  return decoding(
      [&] { return AuthCredsAsswordsRow{field<std::int32_t>(row, p, "user_id"), field<std::string>(row, p, "assword")}; });
}

constexpr std::string_view kFindPassword =
    "SELECT user_id, assword FROM auth_creds.asswords WHERE user_id = $1 LIMIT 1";

// Three outcomes: an error, a row, or an empty optional for a user without a password.
Result<std::optional<AuthCredsAsswordsRow>, DbError> find_password(Tx& tx, std::int32_t user_id) {
  return read_one<AuthCredsAsswordsRow>(tx, kFindPassword, user_id);
}

constexpr std::string_view kUpsertPassword =
    "INSERT INTO auth_creds.asswords (user_id, assword) VALUES ($1, $2) "
    "ON CONFLICT (user_id) DO UPDATE SET assword = EXCLUDED.assword";

Result<std::uint64_t, DbError> upsert_password(Tx& tx, std::int32_t user_id, std::string_view hash) {
  return rows_affected(tx, kUpsertPassword, user_id, hash);
}

}  // namespace ndd::db::entities::user
