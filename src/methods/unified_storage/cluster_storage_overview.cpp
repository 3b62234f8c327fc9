/*
 * Answers with cluster-wide SAN counts, all taken from one database call. The request passes the
 * feature check and then the global grant check before the database is used, and a failure at any
 * of these steps ends it with that error. The counts are then logged and written into the reply.
 */
#include "methods/unified_storage/cluster_storage_overview.hpp"

#include "auth/grants.hpp"
#include "db/entities/target/volume.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::unified_storage {

using nlohmann::json;

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::cluster_storage_overview";
}  // namespace

boost::asio::awaitable<frame::MethodResult> cluster_storage_overview(frame::RouteContext& ctx,
                                                                          ClusterStorageOverviewParams) {
  using R = frame::MethodResult;
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return R(unexpected(std::move(on.error())));
  NLOG_DEBUG(kLogTarget, "cluster-storage-overview: uid={}", ctx.caller.uid);
  // The counts are not split by tenant, so a caller with limited grants is refused outright
  // instead of being given a partial figure.
  if (!ctx.grants.is_global) co_return R(unexpected(error::DispatcherError(error::AccessDenied{})));
  auto counts = co_await frame::method_tx(
      ctx.db, domain::unified_storage::kArea, "cluster-storage-overview",
      [](db::Tx& tx) { return db::entities::target::count_cluster_san_objects(tx); },
      {.mode = frame::TxMode::Connection});
  if (!counts) co_return R(unexpected(std::move(counts.error())));
  const auto& c = *counts;
  NLOG_INFO(kLogTarget,
            "cluster-storage-overview: rpc_id={} initiators={} portal_groups={} vdc_with_storage={} targets={} luns={}",
            ctx.request.id.to_string(), c.initiators, c.portal_groups, c.vdc_with_storage, c.targets, c.luns);
  // One nonzero count is enough: a single portal group with no targets or LUNs already makes the
  // flag true.
  const bool any = c.initiators > 0 || c.portal_groups > 0 || c.vdc_with_storage > 0 || c.targets > 0 || c.luns > 0;
  // The four object counts appear both under by_protocol.iscsi and at the top level, read from the
  // same fields so that they agree. The tenant count is given at the top level only.
  co_return R(json{
      {"by_protocol",
       {{"iscsi", {{"initiators", c.initiators}, {"luns", c.luns}, {"portal_groups", c.portal_groups}, {"targets", c.targets}}}}},
      {"cluster_has_storage", any},
      {"initiators", c.initiators},
      {"luns", c.luns},
      {"portal_groups", c.portal_groups},
      {"targets", c.targets},
      {"vdc_with_storage", c.vdc_with_storage}});
}

const frame::RouteRow kClusterStorageOverviewRoute = frame::route<&cluster_storage_overview>("cluster-storage-overview", kLogTarget);

}  // namespace ndd::methods::unified_storage
