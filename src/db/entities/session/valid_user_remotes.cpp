#include "db/entities/session/valid_user_remotes.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <string>

#include <fmt/format.h>

namespace ndd::db::entities::session {

namespace {

std::string col(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += name;
  return out;
}

}  // namespace

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  const auto slash = text.find('/');
  const std::string address(text.substr(0, slash));
  unsigned char buf[16];
  int max_prefix = 0;
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) {
    max_prefix = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    max_prefix = 128;
  } else {
    return std::nullopt;
  }
  int prefix = max_prefix;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (ec != std::errc{} || end != digits.data() + digits.size() || prefix < 0 ||
        prefix > max_prefix) {
      return std::nullopt;
    }
  }
  return IpNetwork{address, static_cast<std::uint8_t>(prefix)};
}

bool IpNetwork::is_v6() const noexcept { return address.find(':') != std::string::npos; }

std::string IpNetwork::to_string() const { return fmt::format("{}/{}", address, prefix_length); }

ManagementValidUserRemotesRow ManagementValidUserRemotesRow::decode(const Row& row,
                                                                    std::string_view p) {
  ManagementValidUserRemotesRow r;
  r.user_id = row.get<std::int32_t>(col(p, "user_id"));
  const auto name = col(p, "remote");
  const auto text = row.get<std::string>(name);
  auto remote = IpNetwork::parse(text);
  if (!remote) {
    throw DecodeError(DbError::other(fmt::format(
                          "error occurred while decoding column \"{}\": \"{}\" is no IP network",
                          name, text))
                          .as(DbErrorKind::Query));
  }
  r.remote = std::move(*remote);
  return r;
}

bool is_user_remote_conflict(const DbError& error) noexcept {
  return error.is_unique_violation() && error.constraint == "valid_user_remotes_pkey";
}

constexpr std::string_view kListUserRemotes =
    "SELECT user_id, remote FROM management.valid_user_remotes WHERE user_id = $1 ORDER BY remote";

Result<std::vector<ManagementValidUserRemotesRow>, DbError> list_user_remotes(Tx& tx,
                                                                              std::int32_t user_id) {
  auto rows = tx.query(kListUserRemotes, user_id);
  if (!rows) return unexpected(rows.error());
  std::vector<ManagementValidUserRemotesRow> out;
  out.reserve(rows->size());
  try {
    for (const Row& row : *rows) out.push_back(ManagementValidUserRemotesRow::decode(row));
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
  return out;
}

constexpr std::string_view kInsertUserRemote =
    "INSERT INTO management.valid_user_remotes (user_id, remote) VALUES ($1, $2::inet) "
    "RETURNING user_id, remote";

Result<ManagementValidUserRemotesRow, DbError> insert_user_remote(Tx& tx, std::int32_t user_id,
                                                                  const IpNetwork& remote) {
  auto rows = tx.execute(kInsertUserRemote, user_id, remote.to_string());
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return unexpected(DbError::not_inserted());
  try {
    return ManagementValidUserRemotesRow::decode((*rows)[0]);
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
}

constexpr std::string_view kDeleteUserRemote =
    "DELETE FROM management.valid_user_remotes WHERE user_id = $1 AND remote = $2::inet";

Result<std::uint64_t, DbError> delete_user_remote(Tx& tx, std::int32_t user_id,
                                                  const IpNetwork& remote) {
  auto rows = tx.execute(kDeleteUserRemote, user_id, remote.to_string());
  if (!rows) return unexpected(rows.error());
  return static_cast<std::uint64_t>(rows->affected_rows());
}

constexpr std::string_view kDeleteUserRemotes =
    "DELETE FROM management.valid_user_remotes WHERE user_id = $1";

Result<std::uint64_t, DbError> delete_user_remotes(Tx& tx, std::int32_t user_id) {
  auto rows = tx.execute(kDeleteUserRemotes, user_id);
  if (!rows) return unexpected(rows.error());
  return static_cast<std::uint64_t>(rows->affected_rows());
}

}  // namespace ndd::db::entities::session
