/*
 * Answers a node's bootstrap request with the networks stored for its host name. The request is
 * validated, its sender is checked against the cluster's nodes, a record is stored under a fresh
 * id, and then the rows are fetched and published to the request's reply_to. The record has to
 * exist before the answer leaves, because the agent's report is routed by it. A failure after that
 * point removes the record again before the error is returned.
 */
#include "callbacks/network/bootstrap.hpp"

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "callbacks/shared/node_identity.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "core/uuid.hpp"
#include "db/entities/network/instance.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/log_body.hpp"
#include "publish/message.hpp"

namespace ndd::callbacks::network {

namespace {

// Used up to the sender check; the steps that build and publish the answer log under the target
// below.
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::network";
constexpr std::string_view kBootstrapLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::network::handlers::bootstrap";

using error::DispatcherError;
using nlohmann::json;

// An absent column becomes JSON null instead of a missing key, so the records carry the same keys
// whatever the network type. A row with vlan_id 100 and no vxlan_port gives "vlan_id": 100 and
// "vxlan_port": null.
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json bootstrap_record(const db::entities::network::NetBootstrapRow& row) {
  return json{{"id", row.id},
              {"type", or_null(row.network_type_id)},
              {"vxlan_port", or_null(row.vxlan_port)},
              {"vxlan_multicast_addr", or_null(row.vxlan_multicast_addr)},
              {"vxlan_if", or_null(row.vxlan_if)},
              {"vxlan_inet", or_null(row.vxlan_inet)},
              {"vlan_if", or_null(row.vlan_if)},
              {"vlan_id", or_null(row.vlan_id)},
              {"qinq_id", or_null(row.qinq_id)},
              {"mtu", or_null(row.mtu)},
              {"backend", or_null(row.backend)}};
}

}  // namespace

boost::asio::awaitable<Result<void, DispatcherError>> net_bootstrap_event(const NetBootstrapContext& ctx,
                                                                          const amqp::MessageContext& message) {
  // Checked first, as without an address to answer to the remaining work would be pointless.
  if (!message.reply_to) co_return unexpected(DispatcherError::AmqpError("Bootstrap message without reply_to"));
  auto parsed = parse_reply(message.body);
  if (!parsed) co_return unexpected(std::move(parsed.error()));
  const json body = std::move(*parsed);

  // body is const, and operator[] on a const object must not be used with a missing key, so
  // contains() has to come before it. A missing or non-text method becomes an empty string and is
  // skipped below.
  const std::string method = body.is_object() && body.contains("method") && body["method"].is_string()
                                 ? body["method"].get<std::string>()
                                 : std::string();
  NLOG_TRACE(kLogTarget, "NET_BOOTSTRAP method={} body: {}", method, publish::masked_body(body));
  if (method != "bootstrap") {
    NLOG_DEBUG(kLogTarget, "NET_BOOTSTRAP: skip method={}", method);
    co_return Result<void, DispatcherError>{};
  }
  NLOG_DEBUG(kLogTarget, "NET_BOOTSTRAP: method={}", method);
  // body is known to be an object here, since only an object can have given the method
  // "bootstrap".
  const auto params = body.find("params");
  if (params == body.end() || !params->is_object() || !params->contains("hostname") ||
      !(*params)["hostname"].is_string())
    co_return unexpected(DispatcherError::JsonRpcValidationError("hostname wasn't defined"));
  const std::string hostname = (*params)["hostname"].get<std::string>();
  NLOG_DEBUG(kLogTarget, "NET_BOOTSTRAP: hostname={}", hostname);

  db::PgPool pool = ctx.postgres;
  if (!pool.is_open()) co_return unexpected(DispatcherError::DatabaseError("PostgreSQL pool not initialized"));
  // The host name is the requester's word: it must be a node the cluster knows, and the broker's
  // validated user, where there is one, that node's own.
  auto sender = co_await check_node_by_hostname(pool, hostname, message.user_id);
  if (!sender) co_return unexpected(std::move(sender.error()));
  // Two levels of result: the outer error means the check itself failed and goes to the caller,
  // while a refusal is a finished request that is logged and gets no answer.
  if (!*sender) {
    NLOG_WARN(kLogTarget, "NET_BOOTSTRAP: refused hostname={}: {}", hostname, sender->refusal);
    co_return Result<void, DispatcherError>{};
  }

  // One id serves as the record's key, the "id" of the answer and the id given to publish, which
  // ties the agent's later report to this record.
  const std::string rpc_id = core::Uuid::random_v4().to_string();
  // Stored before the query and the publish: a report that comes back at once must already find
  // its record.
  if (auto stored = co_await ctx.store.upsert(stores::NetRecord{.rpc_id = rpc_id, .method = "bootstrap", .params = body});
      !stored)
    co_return unexpected(std::move(stored.error()));

  // An answer that never reaches the agent gets no report: its record would wait for nothing.
  const auto forget = [&]() -> boost::asio::awaitable<void> {
    // A failed removal is only logged, so the caller still gets the error that led here. The
    // lambda captures by reference and must be awaited within this function.
    if (auto removed = co_await ctx.store.remove(rpc_id); !removed)
      NLOG_WARN(kBootstrapLogTarget, "NET_BOOTSTRAP: record rpc_id={} not removed: {}", rpc_id,
                removed.error().to_string());
  };
  auto rows = co_await pool.with_connection(
      [&](db::Tx& tx) { return db::entities::network::fetch_net_bootstrap(tx, hostname); });
  // From here on each failing step awaits forget() before it returns its error.
  if (!rows) {
    co_await forget();
    co_return unexpected(DispatcherError::DatabaseError(rows.error().text()));
  }
  NLOG_DEBUG(kBootstrapLogTarget, "NET_BOOTSTRAP: query rows={} hostname={}", rows->size(), hostname);
  // A node without networks still gets an answer, with code 1 and an empty data array.
  json data = json::array();
  for (const auto& row : *rows) data.push_back(bootstrap_record(row));
  NLOG_DEBUG(kBootstrapLogTarget, "NET_BOOTSTRAP: payload records={}", data.size());
  const json reply{{"jsonrpc", "2.0"}, {"id", rpc_id}, {"result", {{"code", 1}, {"data", std::move(data)}}}};

  NLOG_DEBUG(kBootstrapLogTarget, "NET_BOOTSTRAP: publish reply reply_to={}", *message.reply_to);
  auto text = publish::serialize_body(reply);
  if (!text) {
    co_await forget();
    co_return unexpected(std::move(text.error()));
  }
  if (auto sent = co_await ctx.publish(*message.reply_to, rpc_id, std::move(*text)); !sent) {
    co_await forget();
    co_return unexpected(std::move(sent.error()));
  }
  NLOG_DEBUG(kBootstrapLogTarget, "NET_BOOTSTRAP: published reply reply_to={}", *message.reply_to);
  // The record stays in the store on success, waiting for the agent's report.
  co_return Result<void, DispatcherError>{};
}

}  // namespace ndd::callbacks::network
