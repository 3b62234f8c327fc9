/*
 * Checks a dataset query against the cluster database and hands it to relay_storage_command, which
 * sends it to the node found there. One read gives the dataset's vDC, name and serving node; each
 * is checked in turn, and the first that fails picks the refusal from the caller's
 * DatasetRelayNames. The forwarded request is a copy, so the client's own request stays as it
 * came.
 */
#include "methods/storage/dataset_relay.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/storage/dataset.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/storage/storage_relay.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::storage {

using error::DispatcherError;
using nlohmann::json;

namespace {

// Whether a caller limited to vDCs may see a dataset used by a VM of `vdc`.
bool in_scope(const ndd::auth::CallerGrants& grants, std::optional<std::int32_t> vdc) {
  if (grants.is_global) return true;
  // A dataset without a vDC belongs to no scope, so only an unrestricted caller gets past this
  // point.
  if (!vdc) return false;
  return std::ranges::any_of(grants.scopes, [&](const ndd::auth::ScopeEntry& scope) {
    return scope.attr_id == ndd::auth::kVdcScopeAttribute && scope.value == vdc;
  });
}

// The client's request with the dataset's name as params."fs_name"; params given as an array (the
// guid alone) become the object {"guid", "fs_name"}.
json agent_request(const jsonrpc::JsonRpcRequest& request, const std::string& fs_name) {
  json forwarded = request.to_json();
  // Absent params come into being here as null and are made an object below.
  json& params = forwarded["params"];
  if (params.is_array()) {
    // Only the first element is kept: ["123", "x"] becomes {"guid": "123"} before the name is
    // added, and an empty array gives a null guid.
    json guid = params.empty() ? json() : params.front();
    params = json{{"guid", std::move(guid)}};
  } else if (!params.is_object()) {
    params = json::object();
  }
  // Set last, so an "fs_name" sent by the client is replaced by the name from the database.
  params["fs_name"] = fs_name;
  return forwarded;
}

}  // namespace

std::optional<std::string> guid_failure(const std::string& guid) {
  if (!guid.empty()) return std::nullopt;
  return std::string(R"(guid: Validation error: length [{"min": Number(1), "value": String("")}])");
}

boost::asio::awaitable<frame::MethodResult> relay_dataset_query(frame::RouteContext& ctx,
                                                                     const std::string& guid,
                                                                     const DatasetRelayNames& names) {
  const std::string rpc_id = ctx.request.id.to_string();
  // Checked before the read, so text that is not a decimal number costs no query.
  if (!db::entities::storage::parse_decimal(guid)) co_return unexpected(DispatcherError(names.bad_guid()));

  auto location = co_await frame::method_tx(
      ctx.db, [&](const db::DbError& e) -> error::DispatcherError { return names.relay_failed(e.text()); },
      [&](db::Tx& tx) { return db::entities::storage::fetch_dataset_location(tx, guid); }, frame::TxMode::Connection);
  if (!location) co_return unexpected(DispatcherError(std::move(location.error())));
  // The outer test asks whether a row was found, the second whether its vDC is visible. Both give
  // the same refusal, so a limited caller can't tell a foreign guid from an unknown one.
  if (!*location || !in_scope(ctx.grants, (*location)->vdc))
    co_return unexpected(DispatcherError(names.not_in_scope()));
  const auto& dataset = **location;
  if (!dataset.name) co_return unexpected(DispatcherError(names.dataset_not_found()));
  // The node must be known before the relay is built, since it is both the target and part of the
  // job's context.
  if (!dataset.current_node) co_return unexpected(DispatcherError(names.pool_not_found()));
  const std::int32_t node_id = *dataset.current_node;

  // The job's context records whether the caller was limited, along with the node asked.
  StorageRelay relay{.relay_failed = names.relay_failed,
                     .node_id = node_id,
                     .context = stores::contexts::StorageRelayContext{.restricted = !ctx.grants.is_global,
                                                                      .node_id = node_id}};
  // The VM agent record carries the same rpc_id as the request and expects a single job, matching
  // the one command sent.
  if (names.with_vi)
    relay.vi = stores::ViRecord{
        .rpc_id = rpc_id, .method = std::string(ctx.method()), .hw_version = 4, .api_version = 4, .jobs_required = 1};
  co_return co_await relay_storage_command(ctx, agent_request(ctx.request, *dataset.name), std::move(relay));
}

}  // namespace ndd::methods::storage
