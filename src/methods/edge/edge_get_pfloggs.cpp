/*
 * Asks a running edge router for its packet filter logs, within an optional limit and time range.
 * The parameters are checked in two stages: validate tests each value alone, and the method then
 * compares the times with each other and with the earliest start. The database is read only to
 * decide whether the request may go out; the logs themselves do not come from it. The command is
 * then relayed, and the router's answer is not awaited here.
 */
#include "methods/edge/edge_get_pfloggs.hpp"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/types/cluster_options.hpp"
#include "db/entities/edge/ports.hpp"
#include "db/pool.hpp"
#include "error/cluster.hpp"
#include "error/edge.hpp"
#include "frame/caller.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/edge/edge_access.hpp"
#include "methods/edge/edge_router_command.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"

namespace ndd::methods::edge {

using error::DispatcherError;
using error::EdgeError;
using frame::TxFailure;
using nlohmann::json;
namespace edb = db::entities::edge;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_get_pfloggs";
// 2023-01-01 00:00:00 UTC: no edge logged anything before.
constexpr std::int64_t kEarliestStart = 1672531200;

// These errors give the shared state check this method's own wording for each refusal.
constexpr EdgeStateErrors kPfloggsStateErrors{
    .get_failed = []() -> DispatcherError { return EdgeError::GetPfloggsEdgeGetFailed(); },
    .not_running = []() -> DispatcherError { return EdgeError::GetPfloggsNotRunning(); },
    .in_progress = []() -> DispatcherError { return EdgeError::GetPfloggsInProgress(); },
    .bootstrap_not_completed = []() -> DispatcherError { return EdgeError::GetPfloggsBootstrapNotCompleted(); },
};

}  // namespace

// Collects every failure instead of stopping at the first, one per line. A limit of 10000 with a
// ts_start of -1 gives two lines, the limit's first. Absent values are not tested, and the limits
// 0 and 9999 are both allowed.
std::optional<std::string> EdgeGetPfloggsParams::validate() const {
  std::vector<std::string> failures;
  if (auto bad = edge_id_failure(edge_id)) failures.push_back(std::move(*bad));
  if (limit && (*limit < 0 || *limit > 9999)) failures.push_back(params::range_failure("limit", 0.0, 9999.0, *limit));
  if (ts_start && *ts_start < 0) failures.push_back(params::range_failure("ts_start", 0.0, *ts_start));
  if (ts_finish && *ts_finish < 0) failures.push_back(params::range_failure("ts_finish", 0.0, *ts_finish));
  if (failures.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(failures, "\n"));
}

boost::asio::awaitable<frame::MethodResult> edge_get_pfloggs(frame::RouteContext& ctx, EdgeGetPfloggsParams p) {
  if (!ctx.cluster_options().edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  // The cluster needs this option as well as the edge service, so it is checked before any
  // database work.
  if (ctx.cluster_options().edge_log_pcap == 0) co_return unexpected(error::ClusterError::EdgeLogPcapDisabled());
  NLOG_DEBUG(kLogTarget, "edge-get-pfloggs: uid={}, edge_id={}", ctx.caller.uid, p.edge_id);
  // From here on an absent value and a given 0 are the same, and the time checks below treat 0 as
  // no bound.
  const std::int64_t limit = p.limit.value_or(0);
  const std::int64_t ts_start = p.ts_start.value_or(0);
  const std::int64_t ts_finish = p.ts_finish.value_or(0);
  // A start of 1672531199 is refused, while 1672531200 and 0 pass.
  if (ts_start > 0 && ts_start < kEarliestStart) co_return unexpected(EdgeError::GetPfloggsTsStartTooLow());
  // A finish equal to the start passes. Without a start the comparison is with 0, so any positive
  // finish passes.
  if (ts_finish > 0 && ts_finish < ts_start) co_return unexpected(EdgeError::GetPfloggsTsFinishBeforeStart());

  auto checked = co_await frame::method_tx(
      ctx.db, frame::text_as<&EdgeError::GetPfloggsDbError>,
      [&](db::Tx& tx) -> Result<void, TxFailure> {
        // The order matters: the owner row supplies what the access check needs, and the ports are
        // read only for a caller who passed it.
        auto edge = edb::fetch_edge_owner(tx, p.edge_id);
        if (!edge) return unexpected(std::move(edge.error()));
        if (!*edge) return unexpected(DispatcherError(EdgeError::GetPfloggsEdgeNotFound(p.edge_id)));
        if (!edge_access_allowed(ctx.grants, (*edge)->owner, (*edge)->vdc_id))
          return unexpected(DispatcherError(error::AccessDenied{}));
        auto ports = edb::fetch_edge_ports(tx, p.edge_id);
        if (!ports) return unexpected(std::move(ports.error()));
        if (auto refused = edge_state_refusal(*ports, kPfloggsStateErrors)) return unexpected(std::move(*refused));
        // Nothing read here is needed later, so success carries no value; the transaction only
        // says yes or no.
        return {};
      },
      frame::TxMode::Connection);
  if (!checked) co_return unexpected(std::move(checked.error()));

  const std::string rpc_id = ctx.request.id.to_string();
  // All three members are sent every time, with 0 standing for those the client left out.
  json command = publish::agent_request_body(rpc_id, "edge-get-pfloggs",
                                             {{"limit", limit}, {"ts_finish", ts_finish}, {"ts_start", ts_start}});
  auto relayed = co_await relay_edge_router_command(ctx, p.edge_id, std::move(command),
                                                    [](std::string text) -> DispatcherError {
                                                      return EdgeError::GetPfloggsRelayFailed(std::move(text));
                                                    });
  // A failed relay returns before the log line, so that line appears only for commands that were
  // handed over.
  if (!relayed) co_return relayed;
  NLOG_INFO(kLogTarget, "edge-get-pfloggs: rpc_id={} edge_id={} limit={} ts_start={} ts_finish={} → relayed", rpc_id,
            p.edge_id, limit, ts_start, ts_finish);
  co_return relayed;
}

const frame::RouteRow kEdgeGetPfloggsRoute = frame::route<&edge_get_pfloggs>("edge-get-pfloggs", kLogTarget);

}  // namespace ndd::methods::edge
