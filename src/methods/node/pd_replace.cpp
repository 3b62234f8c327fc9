#include "methods/node/pd_replace.hpp"

#include <utility>

#include "core/types/cluster_options.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "frame/route_row.hpp"
#include "methods/node/pd_disk.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::node {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::pd_replace";

using error::DispatcherError;
using error::NodeError;

// Asks the node whether the donor is free; the lookup's job and waiter are gone when it returns.
boost::asio::awaitable<frame::MethodResult> check_donor(frame::RouteContext& ctx, const std::string& rpc_id,
                                                             const PdReplaceParams& params) {
  // "pd-info" is the job method under which the node-side reply area hands a disk-info reply on.
  auto outcome = co_await ask_node(ctx, params.node_id, rpc_id + "-pdrlookup", "pd-info", "disk-info",
                                   {{"path", params.new_device}}, kDonorLookupTimeout);
  if (!outcome) {
    const auto kind = outcome.error().kind();
    if (kind != DispatcherError::Kind::WaitTimeout && kind != DispatcherError::Kind::WaitClosed)
      co_return unexpected(std::move(outcome.error()));
    NLOG_WARN(kLogTarget, "pd-replace {}: donor lookup did not complete ({}), fail-closed", rpc_id,
              outcome.error().to_string());
    co_return unexpected(NodeError::PdReplaceDonorStateUnknown());
  }
  std::string role;
  switch (donor_verdict(outcome->reply, role)) {
    case DonorVerdict::Free: co_return frame::Relayed{};
    case DonorVerdict::NotFree:
      NLOG_WARN(kLogTarget, "pd-replace {}: donor role '{}' is not free", rpc_id, role);
      co_return unexpected(NodeError::PdReplaceDonorNotFree());
    case DonorVerdict::Unknown: break;
  }
  NLOG_WARN(kLogTarget, "pd-replace {}: donor disk-info unsuccessful or no role, fail-closed", rpc_id);
  co_return unexpected(NodeError::PdReplaceDonorStateUnknown());
}

}  // namespace

DonorVerdict donor_verdict(const nlohmann::json& reply, std::string& role) {
  if (!reply.is_object()) return DonorVerdict::Unknown;
  const nlohmann::json::json_pointer code_at("/result/code"), data_at("/result/data");
  if (!reply.contains(code_at) || !reply.contains(data_at)) return DonorVerdict::Unknown;
  const auto& code = reply.at(code_at);
  if (!code.is_number_integer() || code.get<std::int64_t>() != 1) return DonorVerdict::Unknown;
  const auto& data = reply.at(data_at);
  if (!data.is_object()) return DonorVerdict::Unknown;
  const auto used = data.find("used");
  if (used == data.end() || !used->is_string()) return DonorVerdict::Unknown;
  role = used->get<std::string>();
  return role == "SPARE" || role == "UNUSED" ? DonorVerdict::Free : DonorVerdict::NotFree;
}

std::optional<std::string> PdReplaceParams::validate() const { return node_id_failure(node_id); }

Result<PdReplaceParams, error::DispatcherError> PdReplaceParams::parse(const jsonrpc::JsonRpcRequest& request) {
  return parse_pd_params<PdReplaceParams>(request);
}

boost::asio::awaitable<frame::MethodResult> pd_replace(frame::RouteContext& ctx, PdReplaceParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  NLOG_DEBUG(kLogTarget, "pd-replace: uid={} node_id={} pool={} device={} new_device={}", ctx.caller.uid,
             params.node_id, params.pool, params.device, params.new_device);
  if (ctx.cluster_options().physical_disc_management == 0)
    co_return unexpected(NodeError::PdReplaceFeatureDisabled());
  // The device goes to the node's pool tool as it is: only a pool member's name passes.
  if (params.device.empty() || !is_pool_member(params.device)) co_return unexpected(NodeError::PdReplaceBadDevice());
  if (!is_disk_path(params.new_device)) co_return unexpected(NodeError::PdReplaceBadNewDevice());
  if (disk_base_name(params.device) == disk_base_name(params.new_device))
    co_return unexpected(NodeError::PdReplaceSameDevice());
  if (params.pool.empty()) co_return unexpected(NodeError::PdReplaceUnknownPool());

  auto served = co_await frame::method_tx(
      ctx.db, frame::text_as<&DispatcherError::DatabaseError>,
      [&](db::Tx& tx) { return db::entities::storage::find_pool_served_by(tx, params.pool, params.node_id); },
      frame::TxMode::Connection);
  if (!served) co_return unexpected(std::move(served.error()));
  if (!*served) co_return unexpected(NodeError::PdReplaceUnknownPool());

  auto guard = ctx.port<PdGuards>().table();
  if (!guard) co_return unexpected(std::move(guard.error()));
  // One replacement per pool, and the donor and the replaced disk are busy for every other disk
  // operation meanwhile.
  const std::string donor_resource = disk_guard_resource(params.new_device);
  const std::string device_resource = replaced_guard_resource(params.device);
  PdGuardHold hold(**guard, params.node_id, rpc_id);
  if (!hold.take(params.pool)) co_return unexpected(NodeError::PdReplacePoolBusy());
  if (!hold.take(donor_resource)) co_return unexpected(NodeError::PdDiskBusy());
  if (!hold.take(device_resource)) co_return unexpected(NodeError::PdDiskBusy());

  if (auto free = co_await check_donor(ctx, rpc_id, params); !free) co_return free;

  co_return co_await relay_disk_command(
      ctx,
      DiskCommand{.agent_method = "disk-replace",
                  .command_params = nlohmann::json{{"pool", params.pool},
                                                   {"device", params.device},
                                                   {"new-device", params.new_device}},
                  .record_params = nlohmann::json{{"node_id", params.node_id},
                                                  {"pool", params.pool},
                                                  {"device", params.device},
                                                  {"new_device", params.new_device},
                                                  {"resource", params.pool},
                                                  {"donor_resource", donor_resource},
                                                  {"device_resource", device_resource}},
                  .node_id = params.node_id,
                  .relayed_line = fmt::format("pd-replace: rpc_id={} node_id={} pool={} device={} new_device={} → relayed",
                                              rpc_id, params.node_id, params.pool, params.device, params.new_device)},
      &hold);
}

// The donor's lookup takes a request's whole bound; the replacement's relay comes after it.
const frame::RouteRow kPdReplaceRoute =
    frame::route<&pd_replace>("pd-replace", kLogTarget).waiting_for_agents(kDonorLookupTimeout);

}  // namespace ndd::methods::node
