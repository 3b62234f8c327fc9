#include "methods/node/pd_led.hpp"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "core/types/cluster_options.hpp"
#include "core/types/patterns.hpp"
#include "db/entities/storage/physical_disk.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "frame/route_row.hpp"
#include "methods/node/pd_disk.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::node {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::pd_led";

bool is_led_value(const std::optional<std::int32_t>& v) { return !v || *v == 0 || *v == 1; }

bool is_enclosure_device(const std::string& device) {
  static const re2::RE2& pattern = *new re2::RE2(R"(^/dev/ses\d+$)");
  return core::types::matches(pattern, device);
}

nlohmann::json or_null(const std::optional<std::int32_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

std::optional<std::string> PdLedParams::validate() const { return node_id_failure(node_id); }

Result<PdLedParams, error::DispatcherError> PdLedParams::parse(const jsonrpc::JsonRpcRequest& request) {
  return parse_pd_params<PdLedParams>(request);
}

boost::asio::awaitable<frame::MethodResult> pd_led(frame::RouteContext& ctx, PdLedParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  NLOG_DEBUG(kLogTarget, "pd-led: uid={} node_id={}", ctx.caller.uid, params.node_id);
  if (ctx.cluster_options().physical_disc_management == 0)
    co_return unexpected(error::NodeError::PdLedFeatureDisabled());
  if (!is_enclosure_device(params.enclosure_device)) co_return unexpected(error::NodeError::PdLedBadEnclosureDevice());
  if (!is_led_value(params.fault)) co_return unexpected(error::NodeError::PdLedBadFault());
  if (!is_led_value(params.locate)) co_return unexpected(error::NodeError::PdLedBadLocate());
  if (!params.fault && !params.locate) co_return unexpected(error::NodeError::PdLedNoFaultOrLocate());

  auto enclosure = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::DispatcherError::DatabaseError>,
      [&](db::Tx& tx) {
        return db::entities::storage::find_enclosure_id(tx, params.node_id, params.device_index,
                                                        params.enclosure_device);
      },
      frame::TxMode::Connection);
  if (!enclosure) co_return unexpected(std::move(enclosure.error()));
  if (!*enclosure) co_return unexpected(error::NodeError::PdLedEnclosureNotFound());

  nlohmann::json command{{"enclosure_device", params.enclosure_device},
                         {"device_index", std::to_string(params.device_index)}};
  if (params.fault) command["fault"] = *params.fault;
  if (params.locate) command["locate"] = *params.locate;
  nlohmann::json record{{"node_id", params.node_id},
                        {"device_index", params.device_index},
                        {"enclosure_id", **enclosure},
                        {"enclosure_device", params.enclosure_device},
                        {"fault", or_null(params.fault)},
                        {"locate", or_null(params.locate)}};
  co_return co_await relay_disk_command(
      ctx,
      DiskCommand{.agent_method = "ses_led",
                  .command_params = std::move(command),
                  .record_params = std::move(record),
                  .node_id = params.node_id,
                  .relayed_line = fmt::format("pd-led: rpc_id={} node_id={} → relayed", rpc_id, params.node_id)},
      nullptr);
}

const frame::RouteRow kPdLedRoute = frame::route<&pd_led>("pd-led", kLogTarget);

}  // namespace ndd::methods::node
