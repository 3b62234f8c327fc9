// The networks each user may call from, management.valid_user_remotes: read by the
// authentication gate to check the caller's endpoint and kept by the user-remote methods.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/entities/common.hpp"

namespace ndd::db::entities::session {

// One row of management.valid_user_remotes (primary key user_id, remote). The remote is the inet
// text as the server writes it: "10.1.0.0/16", or a bare address for a host ("192.0.2.7").
struct ManagementValidUserRemotesRow {
  std::int32_t user_id = 0;
  IpNetwork remote;

  static Result<ManagementValidUserRemotesRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The networks of user `user_id` (none is an empty list), in key order.
Result<std::vector<ManagementValidUserRemotesRow>, DbError> list_user_remotes(Tx& tx, std::int32_t user_id);

// Adds one network (any inet input text) and returns the row as stored. A network the user
// already has fails with the unique violation (is_user_remote_conflict); text that is no network
// fails with the server's error.
Result<ManagementValidUserRemotesRow, DbError> insert_user_remote(Tx& tx, std::int32_t user_id,
                                                                  const IpNetwork& remote);

// The primary key of the table: a duplicate (user, network) pair.
bool is_user_remote_conflict(const DbError& error) noexcept;

// Deletes one network of the user (compared as inet values); the rows deleted.
Result<std::uint64_t, DbError> delete_user_remote(Tx& tx, std::int32_t user_id, const IpNetwork& remote);

// Deletes every network of the user; the rows deleted.
Result<std::uint64_t, DbError> delete_user_remotes(Tx& tx, std::int32_t user_id);

}  // namespace ndd::db::entities::session
