/*
 * Answers a status request in one of three views chosen from the caller's privileges. A first
 * database step loads the account flag and the options, which each view needs. The tenant view
 * then lists the caller's vDCs and returns early, without querying the cluster. The other two
 * gather management VM statistics, node status and service status concurrently and share one
 * answer shape, told apart by a flag. Failed status queries end the method, whereas missing
 * statistics are replaced by defaults.
 */
#include "methods/cluster/get_statusmap.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "config/config.hpp"
#include "core/runtime/group_wait.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/user/an_user.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/pool.hpp"
#include "domain/cluster/mgmtvm_stats.hpp"
#include "frame/caller.hpp"
#include "error/cluster.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/cluster/options_view.hpp"
#include "nivaro_observability/log.hpp"
#include "services/mgmtvm.hpp"
#include "zmq/cluster.hpp"

namespace ndd::methods::cluster {

namespace asio = boost::asio;
using error::DispatcherError;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::cluster::get_statusmap";

enum class View : std::uint8_t { Cluster, Dashboard, Tenant };

// The cluster privilege wins over the others. The dashboard view needs its privilege without the
// tenant one, so a caller holding both gets the tenant view, as does a caller holding none of the
// three.
View view_of(const auth::CallerGrants& grants) {
  if (grants.has_privilege(kStatusmapClusterPrivilege)) return View::Cluster;
  if (grants.has_privilege(kStatusmapDashboardPrivilege) && !grants.has_privilege(kStatusmapTenantPrivilege))
    return View::Dashboard;
  return View::Tenant;
}

// None when the context has no statistics (or no pool to read them on).
asio::awaitable<std::optional<services::MgmtvmStats>> collect_stats(
    std::shared_ptr<const services::MgmtvmStatistics> stats, std::shared_ptr<core::runtime::BlockingPool> pool) {
  // Both pointers are taken by value, so the coroutine keeps the objects alive while it is
  // suspended.
  if (!stats || !pool) co_return std::nullopt;
  co_return co_await stats->collect(*pool);
}

// `state` is given twice, also as `oper_status`, while `admin_status` is derived from the enabled
// flag alone. A node can thus be "ONLINE" here whatever state it reports.
json node_entry(const zmq::NodeStatus& n) {
  return {{"id", n.id},           {"name", n.nodename},     {"state", n.state},
          {"enabled", n.enabled}, {"oper_status", n.state}, {"admin_status", n.enabled ? "ONLINE" : "OFFLINE"}};
}

json service_entry(const zmq::ServiceStatus& s) {
  // Stays JSON null when the service has no running node, so the `nodeId` member is present either
  // way.
  json node = nullptr;
  if (const auto running = s.running_node()) node = *running;
  return {{"name", s.name},         {"state", s.state},
          {"enabled", s.enabled},   {"admin_status", s.enabled ? "STARTED" : "STOPPED"},
          {"oper_status", s.state}, {"nodeId", std::move(node)}};
}

// Carries the results of the first database step out of its callback.
struct Prelude {
  bool gi_account = false;
  OptionsView options;
};

}  // namespace

asio::awaitable<frame::MethodResult> get_statusmap(frame::RouteContext& ctx) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "statusmap REQ by UID {}", uid);

  const auto& startup = ctx.cluster_options().raw;
  const std::uint64_t tsc_freq = ctx.config().tsc_freq;
  auto prelude = co_await frame::method_tx(
      ctx.db, frame::text_as<&DispatcherError::DatabaseError>,
      [&](db::Tx& tx) -> Result<Prelude, frame::TxFailure> {
        auto user = db::entities::user::find_user_by_id(tx, uid);
        if (!user) return unexpected(std::move(user.error()));
        // A uid without a user row is not an error here; it counts as an account without the flag.
        Prelude out{.gi_account = *user && (*user)->gi_account};
        // The account flag is an input to the options view, so the user has to be looked up first.
        auto options = build_options_view(tx, out.gi_account, startup, tsc_freq, process_option_drift());
        if (!options) return unexpected(std::move(options.error()));
        out.options = std::move(*options);
        return out;
      },
      frame::TxMode::Connection);
  if (!prelude) co_return unexpected(std::move(prelude.error()));
  // A reference into `prelude`, which lives in the coroutine frame until the method returns;
  // `prelude` must not be moved from before then.
  const json& options = prelude->options.options;
  const bool restart_required = prelude->options.restart_required;

  const View view = view_of(ctx.grants);
  if (view == View::Tenant) {
    auto rows = co_await frame::method_tx(
        ctx.db,
        [&](const db::DbError& e) -> error::DispatcherError {
          return DispatcherError::DatabaseError(fmt::format("get-statusmap fetch_vdc_list: {}", e.text()));
        },
        [&](db::Tx& tx) { return db::entities::vdc::fetch_user_vdc_list(tx, uid, false); }, frame::TxMode::Connection);
    if (!rows) co_return unexpected(std::move(rows.error()));
    // An empty optional means no restriction by grant, and each fetched row is listed. An optional
    // that holds an empty list hides them all.
    const auto granted = auth::granted_vdc_ids(ctx.grants);
    json vdcs = json::array();
    for (const auto& row : *rows) {
      // Binary search needs the granted ids in ascending order; an unsorted list could drop vDCs
      // the caller may see.
      if (granted && !std::ranges::binary_search(*granted, row.id)) continue;
      vdcs.push_back({{"vdc_id", row.id},
                      {"vdc_name", row.name.value_or("")},
                      {"role_id", row.role_id},
                      {"role_name", row.role_name},
                      {"GI_account", prelude->gi_account}});
    }
    co_return json{{"vDCs", std::move(vdcs)},
                   {"options", options},
                   {"options_restart_required", restart_required},
                   {"user_id", uid}};
  }

  // The statistics are gathered while the two status queries are out.
  const auto& config = ctx.config();
  // Both queries carry the same request id. The string is a local of this frame and outlives them,
  // because the group waits for all its operations.
  const std::string request_id = ctx.request.id.to_string();
  auto executor = co_await asio::this_coro::executor;
  auto mgmtvm = ctx.port<domain::cluster::MgmtvmStatsPort>().stats;
  // The bindings follow the launch order, an exception pointer and a result for each operation.
  // Adding or reordering an operation means changing this list to match.
  auto [order, stats_failed, stats, nodes_failed, nodes, services_failed, services] =
      co_await core::runtime::group_wait(asio::experimental::make_parallel_group(
          asio::co_spawn(executor, collect_stats(std::move(mgmtvm), ctx.file_pool()), asio::deferred),
          asio::co_spawn(executor, zmq::query_node_status(config, request_id), asio::deferred),
          asio::co_spawn(executor, zmq::query_service_status(config, request_id), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
  // Exceptions come first, since the result beside one is not meaningful. This also means that a
  // throw while collecting statistics fails the method, unlike statistics that are merely absent.
  if (stats_failed) std::rethrow_exception(stats_failed);
  if (nodes_failed) std::rethrow_exception(nodes_failed);
  if (services_failed) std::rethrow_exception(services_failed);
  // When both queries fail, the node error is the one reported.
  if (!nodes) co_return unexpected(error::ClusterError::StatusmapNodeStatusFailed(nodes.error().to_string()));
  if (!services) co_return unexpected(error::ClusterError::StatusmapServiceStatusFailed(services.error().to_string()));

  json node_entries = json::array();
  for (const auto& n : *nodes) node_entries.push_back(node_entry(n));
  json service_entries = json::array();
  for (const auto& s : *services) service_entries.push_back(service_entry(s));
  // The options are copied into the cluster object and appear again at the top level of the
  // answer, where the tenant view has them too.
  json cluster{{"nodes", std::move(node_entries)}, {"services", std::move(service_entries)}, {"options", options}};
  // Set for the dashboard view alone; in the full cluster view the member is absent, not false.
  if (view == View::Dashboard) cluster["dashboardOnly"] = true;

  if (!stats) NLOG_WARN(kLogTarget, "mgmtvm stats collection failed: {}", "no statistics of the management VM");
  // Without statistics a default-constructed value is serialised, so `mgmtvm` is still part of the
  // answer.
  co_return json{{"cluster", std::move(cluster)},
                 {"mgmtvm", services::to_json(stats.value_or(services::MgmtvmStats{}))},
                 {"options", options},
                 {"options_restart_required", restart_required},
                 {"user_id", uid}};
}

const frame::RouteRow kGetStatusmapRoute = frame::route<&get_statusmap>("get-statusmap", kLogTarget);

}  // namespace ndd::methods::cluster
