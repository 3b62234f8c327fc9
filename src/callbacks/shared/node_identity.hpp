// Who an agent's message says it comes from, checked before anything it reports is taken: the
// node it names must be one the cluster knows, and when the message carries a user_id (which the
// broker refuses unless it is the publishing connection's user) that user must be the node's own.
// A node's agents log in to the broker under the node's host name; agents that name no user
// cannot be told apart by the broker and are taken by the node they name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::callbacks {

// A node of node.node as a message's sender: its id and host name ("" when it has none).
struct KnownNode {
  std::int32_t id = 0;
  std::string hostname;

  friend bool operator==(const KnownNode&, const KnownNode&) = default;
};

// The verdict on a message's sender: the node, or why the message is refused.
struct NodeCheck {
  std::optional<KnownNode> node;
  std::string refusal;

  explicit operator bool() const noexcept { return node.has_value(); }
  static NodeCheck accept(KnownNode node) { return NodeCheck{.node = std::move(node)}; }
  static NodeCheck refuse(std::string why) { return NodeCheck{.refusal = std::move(why)}; }
};

// The nodes a command went to, as its pending records name them.
class CommandTargets {
 public:
  // Any known node may answer (sent to every node, or the records do not say).
  static CommandTargets every_node();
  // Sent to these nodes, by id.
  static CommandTargets nodes(std::vector<std::int32_t> node_ids);
  // Awaited from these host names.
  static CommandTargets hosts(std::vector<std::string> hostnames);
  // As a job's node_list names them: each entry a node's host name, or its id in decimal.
  static CommandTargets listed(std::vector<std::string> entries);

  bool covers(const KnownNode& node) const;
  // For the refusal line: "every node", "nodes [3, 4]", "hosts [a, b]".
  std::string describe() const;

 private:
  enum class Kind { Every, Ids, Hosts, Listed } kind_ = Kind::Every;
  std::vector<std::int32_t> ids_;
  std::vector<std::string> hosts_;
};

// Whether the broker-validated `user_id` may speak for `node`: none given, or the node's host
// name exactly. The refusal when it may not.
std::optional<std::string> user_mismatch(const std::optional<std::string>& user_id, const KnownNode& node);

// The node whose host name is `hostname`: refused when no node has it, when several do (they
// cannot be told apart), or when `user_id` is another's. Errors: the database's.
boost::asio::awaitable<Result<NodeCheck, error::DispatcherError>> check_node_by_hostname(
    db::PgPool pool, std::string hostname, std::optional<std::string> user_id);

// The node with id `node_id`: refused when there is none, or when `user_id` is not its host name.
boost::asio::awaitable<Result<NodeCheck, error::DispatcherError>> check_node_by_id(
    db::PgPool pool, std::int32_t node_id, std::optional<std::string> user_id);

}  // namespace ndd::callbacks
