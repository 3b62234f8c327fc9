// Method authorisation: whether the caller's roles carry a privilege that opens the method, and
// for which scopes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/grants.hpp"
#include "core/result.hpp"
#include "db/error.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::db {
class PgPool;
class Rows;
class Tx;
}  // namespace ndd::db

namespace ndd::auth {

inline constexpr std::string_view kAuthzLogTarget = "nivaro_dedezu_dispatcher::core::auth::authz";

// One row of the grant query.
struct MethodGrantRow {
  std::int32_t role_id = 0;
  std::int32_t privilege_id = 0;
  std::optional<std::int32_t> attr_id;
  std::optional<std::int32_t> value;
};

// The rows that grant `method` to `uid`: scoped, self-referencing and unscoped grants, duplicates
// kept, in the server's order.
Result<std::vector<MethodGrantRow>, db::DbError> fetch_method_grants(db::Tx& tx, std::int32_t uid,
                                                                     std::string_view method);

// fetch_method_grants with the generation of the grants, read in the same statement (so from the
// same snapshot); absent when the counter's row is missing.
struct GenerationGrantRows {
  std::optional<std::int64_t> generation;
  std::vector<MethodGrantRow> rows;
};
Result<GenerationGrantRows, db::DbError> fetch_method_grants_with_generation(db::Tx& tx, std::int32_t uid,
                                                                             std::string_view method);
// The same statement ($1 the user, $2 the method), for callers that run it themselves, and the
// reading of its rows.
std::string_view method_grants_with_generation_statement();
Result<GenerationGrantRows, db::DbError> read_method_grants_with_generation(const db::Rows& rows);

// The grants the rows make: every privilege once, every (attr_id, role_id, value) once in arrival
// order, global as soon as one row is unscoped.
CallerGrants build_caller_grants(const std::vector<MethodGrantRow>& rows);

// The decision on the rows fetch_method_grants read (or its failure), with authorize_request's
// log lines and errors; no query of its own.
Result<CallerGrants, error::DispatcherError> decide_grants(const Result<std::vector<MethodGrantRow>, db::DbError>& rows,
                                                          std::string_view method, std::string_view rpc_id,
                                                          std::int32_t uid);
Result<CallerGrants, error::DispatcherError> decide_grants(const std::vector<MethodGrantRow>& rows,
                                                          std::string_view method, std::string_view rpc_id,
                                                          std::int32_t uid);

// One query on the main pool. No row: Authz ("authz: access denied, ..." at WARN); a failed query
// or row: DatabaseError with its text. `rpc_id` only names the request in the log lines.
boost::asio::awaitable<Result<CallerGrants, error::DispatcherError>> authorize_request(db::PgPool& db,
                                                                                      std::string_view method,
                                                                                      std::string_view rpc_id,
                                                                                      std::int32_t uid);

}  // namespace ndd::auth
