/*
 * Settles whether a message's sender is a known node and whether a command was meant for that
 * node. Both lookups turn what the message names into a KnownNode and end in the same user check.
 * A refusal is an ordinary value and only database trouble is an error, so a caller has to test
 * the Result first and the NodeCheck inside it next. CommandTargets is a separate in-memory test,
 * applied to the node once it is known.
 */
#include "callbacks/shared/node_identity.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/integer.hpp"

#include "db/entities/node/node.hpp"
#include "db/tx.hpp"

namespace ndd::callbacks {

namespace nodedb = db::entities::node;
using error::DispatcherError;

namespace {

// A null host name becomes "", which the comparisons below treat as no name at all, not as a value
// to match.
KnownNode known(const nodedb::NodeNodeRow& row) { return KnownNode{row.id, row.hostname.value_or("")}; }

NodeCheck verdict(KnownNode node, const std::optional<std::string>& user_id) {
  if (auto mismatch = user_mismatch(user_id, node)) return NodeCheck::refuse(std::move(*mismatch));
  return NodeCheck::accept(std::move(node));
}

}  // namespace

CommandTargets CommandTargets::every_node() { return CommandTargets{}; }

CommandTargets CommandTargets::nodes(std::vector<std::int32_t> node_ids) {
  CommandTargets t;
  t.kind_ = Kind::Ids;
  t.ids_ = std::move(node_ids);
  return t;
}

CommandTargets CommandTargets::hosts(std::vector<std::string> hostnames) {
  CommandTargets t;
  t.kind_ = Kind::Hosts;
  t.hosts_ = std::move(hostnames);
  return t;
}

CommandTargets CommandTargets::listed(std::vector<std::string> entries) {
  CommandTargets t;
  t.kind_ = Kind::Listed;
  // Entries that read as an integer are added to the ids, yet the whole list is kept as host
  // names, since a host name may itself look like a number. {"7", "a"} gives ids {7} and hosts
  // {"7", "a"}.
  for (const auto& entry : entries)
    if (auto id = core::json_value_as_i32(nlohmann::json(entry))) t.ids_.push_back(*id);
  t.hosts_ = std::move(entries);
  return t;
}

bool CommandTargets::covers(const KnownNode& node) const {
  // Without the empty test, a node that has no host name would match an empty entry in the list.
  const bool by_host = !node.hostname.empty() && std::ranges::find(hosts_, node.hostname) != hosts_.end();
  const bool by_id = std::ranges::find(ids_, node.id) != ids_.end();
  switch (kind_) {
    case Kind::Every: return true;
    case Kind::Ids: return by_id;
    case Kind::Hosts: return by_host;
    case Kind::Listed: return by_host || by_id;
  }
  return false;
}

std::string CommandTargets::describe() const {
  // A list of ids only (a node-side question names its node so) reads as nodes.
  const bool ids = kind_ == Kind::Ids || (kind_ == Kind::Listed && ids_.size() == hosts_.size());
  // For a list, equal sizes mean that each entry was read as an id: {"3", "4"} gives 2 and 2, so
  // "nodes [3, 4]"; {"3", "a"} gives 1 and 2, so "hosts [3, a]".
  if (kind_ == Kind::Every) return "every node";
  if (ids) return fmt::format("nodes [{}]", fmt::join(ids_, ", "));
  return fmt::format("hosts [{}]", fmt::join(hosts_, ", "));
}

std::optional<std::string> user_mismatch(const std::optional<std::string>& user_id, const KnownNode& node) {
  // A node without a host name refuses whichever user is given, even an empty one; a message
  // without a user passes.
  if (!user_id || (!node.hostname.empty() && *user_id == node.hostname)) return std::nullopt;
  return fmt::format("user {} is not the agent of node {} ({})", *user_id, node.id,
                     node.hostname.empty() ? std::string("no host name") : node.hostname);
}

boost::asio::awaitable<Result<NodeCheck, DispatcherError>> check_node_by_hostname(db::PgPool pool,
                                                                                 std::string hostname,
                                                                                 std::optional<std::string> user_id) {
  if (!pool.is_open()) co_return unexpected(DispatcherError::DatabaseError("PostgreSQL pool not initialized"));
  auto rows = co_await pool.with_connection([&](db::Tx& tx) { return nodedb::find_nodes_by_hostname(tx, hostname); });
  if (!rows) co_return unexpected(DispatcherError::DatabaseError(rows.error().text()));
  if (rows->empty()) co_return NodeCheck::refuse(fmt::format("no node has host name {}", hostname));
  if (rows->size() > 1)
    co_return NodeCheck::refuse(fmt::format("host name {} is shared by {} nodes", hostname, rows->size()));
  co_return verdict(known(rows->front()), user_id);
}

boost::asio::awaitable<Result<NodeCheck, DispatcherError>> check_node_by_id(db::PgPool pool, std::int32_t node_id,
                                                                           std::optional<std::string> user_id) {
  if (!pool.is_open()) co_return unexpected(DispatcherError::DatabaseError("PostgreSQL pool not initialized"));
  auto row = co_await pool.with_connection([&](db::Tx& tx) { return nodedb::find_node_by_id(tx, node_id); });
  if (!row) co_return unexpected(DispatcherError::DatabaseError(row.error().text()));
  // The Result was tested above; this tests the optional inside it, which is empty when the query
  // ran but found no row.
  if (!*row) co_return NodeCheck::refuse(fmt::format("no node has id {}", node_id));
  co_return verdict(known(**row), user_id);
}

}  // namespace ndd::callbacks
