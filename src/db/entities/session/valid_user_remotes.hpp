// The networks each user may call from, management.valid_user_remotes: read by the
// authentication gate to check the caller's endpoint and kept by the user-remote methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::session {

// An IP network (version 4 or 6): the address and its prefix length.
struct IpNetwork {
  std::string address;  // as PostgreSQL writes it ("10.1.0.0", "2001:db8::")
  std::uint8_t prefix_length = 0;

  // PostgreSQL's text of an inet or cidr value, "10.1.0.0/16" or a bare host address (full
  // prefix); nullopt for anything else.
  static std::optional<IpNetwork> parse(std::string_view text);
  bool is_v6() const noexcept;
  // "address/prefix_length", as the inet input reads it.
  std::string to_string() const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// One row of management.valid_user_remotes (primary key user_id, remote).
struct ManagementValidUserRemotesRow {
  static constexpr std::string_view kSchema = "management";
  static constexpr std::string_view kTable = "valid_user_remotes";

  std::int32_t user_id = 0;
  IpNetwork remote;

  // Throws DecodeError; a remote that is no IP network is a Query error naming the column.
  static ManagementValidUserRemotesRow decode(const Row& row, std::string_view prefix = {});
};

// The networks of user `user_id` (none is an empty list), in key order.
Result<std::vector<ManagementValidUserRemotesRow>, DbError> list_user_remotes(Tx& tx,
                                                                              std::int32_t user_id);

// Adds one network and returns the row as stored. A network the user already has fails with the
// unique violation (is_user_remote_conflict).
Result<ManagementValidUserRemotesRow, DbError> insert_user_remote(Tx& tx, std::int32_t user_id,
                                                                  const IpNetwork& remote);

// The primary key of the table: a duplicate (user, network) pair.
bool is_user_remote_conflict(const DbError& error) noexcept;

// Deletes one network of the user; the rows deleted.
Result<std::uint64_t, DbError> delete_user_remote(Tx& tx, std::int32_t user_id,
                                                  const IpNetwork& remote);

// Deletes every network of the user; the rows deleted.
Result<std::uint64_t, DbError> delete_user_remotes(Tx& tx, std::int32_t user_id);

}  // namespace ndd::db::entities::session
