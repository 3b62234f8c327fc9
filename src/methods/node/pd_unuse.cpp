/*
 * Checks a request to give up a disk, finds which guard stands for that disk and relays the
 * command to the node's agent. Feature switch and identifiers are tested first, so a request
 * refused there never reaches the database. The lookup only serves to find the guard's key, and
 * its row goes into neither the command nor the record. The relay helper then takes the command,
 * the record and the guard resource, and its result is the method's result.
 */
#include "methods/node/pd_unuse.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/types/cluster_options.hpp"
#include "db/entities/storage/physical_disk.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "frame/route_row.hpp"
#include "methods/node/pd_disk.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::node {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::pd_unuse";

// The view borrows the optional's own string, so the argument must outlive every use of the
// result.
std::string_view or_dash(const std::optional<std::string>& v) { return v ? std::string_view(*v) : "-"; }
nlohmann::json or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

std::optional<std::string> PdUnuseParams::validate() const { return node_id_failure(node_id); }

Result<PdUnuseParams, error::DispatcherError> PdUnuseParams::parse(const jsonrpc::JsonRpcRequest& request) {
  return parse_pd_params<PdUnuseParams>(request);
}

boost::asio::awaitable<frame::MethodResult> pd_unuse(frame::RouteContext& ctx, PdUnuseParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  NLOG_DEBUG(kLogTarget, "pd-unuse: uid={} node_id={} serial_number={} path={}", ctx.caller.uid, params.node_id,
             or_dash(params.serial_number), or_dash(params.path));
  if (ctx.cluster_options().physical_disc_management == 0)
    co_return unexpected(error::NodeError::PdUnuseFeatureDisabled());
  // Only presence is tested, so an empty text counts as given and goes on to the format checks.
  // Past this line at least one identifier is set, which the dereferences of serial_number below
  // rely on.
  if (!params.serial_number && !params.path) co_return unexpected(error::NodeError::PdUnuseNoIdentifier());
  if (params.path && !is_disk_path(*params.path)) co_return unexpected(error::NodeError::PdUnuseBadPath());
  if (params.serial_number && !is_ctl_serial(*params.serial_number))
    co_return unexpected(error::NodeError::PdUnuseBadSerialNumber());

  // The lambda borrows params, which lives in this coroutine's frame until the awaited read has
  // ended.
  auto found = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::DispatcherError::DatabaseError>,
      [&](db::Tx& tx) {
        return params.path ? db::entities::storage::fetch_disk_identity_by_device(tx, params.node_id, *params.path)
                           : db::entities::storage::fetch_disk_identity_by_node_ctl_serial(tx, params.node_id,
                                                                                           *params.serial_number);
      },
      frame::TxMode::Connection);
  // Two levels of result: a failed read ends the request here, while a read that finds no row
  // leaves an empty optional and goes on.
  if (!found) co_return unexpected(std::move(found.error()));

  // The disk's path keys its guard whichever way it was named: the given one, else the
  // inventory's; only a disk known by nothing but its serial keys on that.
  const std::string resource = params.path   ? disk_guard_resource(*params.path)
                               : *found      ? disk_guard_resource((*found)->device)
                                             : ctl_serial_guard_resource(*params.serial_number);

  // The agent's command has a key only for an identifier that was given; the record below keeps
  // both keys, with null for the absent one.
  nlohmann::json command = nlohmann::json::object();
  if (params.serial_number) command["serial_number"] = *params.serial_number;
  if (params.path) command["path"] = *params.path;
  nlohmann::json record{{"node_id", params.node_id},
                        {"serial_number", or_null(params.serial_number)},
                        {"path", or_null(params.path)},
                        {"resource", resource}};
  co_return co_await relay_guarded_disk_command(
      ctx, resource,
      DiskCommand{.agent_method = "disk-unuse",
                  .command_params = std::move(command),
                  .record_params = std::move(record),
                  .node_id = params.node_id,
                  .relayed_line = fmt::format("pd-unuse: rpc_id={} node_id={} serial_number={} path={} → relayed",
                                              rpc_id, params.node_id, or_dash(params.serial_number),
                                              or_dash(params.path))});
}

const frame::RouteRow kPdUnuseRoute = frame::route<&pd_unuse>("pd-unuse", kLogTarget);

}  // namespace ndd::methods::node
