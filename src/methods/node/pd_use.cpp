/*
 * Decides whether a disk may be taken into use, then relays the command to the node's agent under
 * the disk's guard. The parameters are checked first, then one database step reads the disk at the
 * path and, if needed, the disk that already holds the requested serial number. Those two rows
 * decide the refusals for a disk already online and for an occupied serial number. Only after that
 * are the command and its record built and handed to the relay helper.
 */
#include "methods/node/pd_use.hpp"

#include <utility>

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

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::pd_use";

using db::entities::storage::StoragePhysicalDiskRow;

// What the lookup brings out of the database step. An empty by_serial can also mean that no serial
// number was requested, or that the search was skipped because the disk at the path is online.
struct Found {
  std::optional<StoragePhysicalDiskRow> at_path;
  std::optional<StoragePhysicalDiskRow> by_serial;
};

}  // namespace

// For example "a" and ["a", "b"] pass, while "", [], ["a", ""] and {"a": 1} fail; one bad element
// refuses the whole array.
bool target_is_valid(const nlohmann::json& target) {
  // The type test must come first, because get_ref throws when the value is not a string.
  const auto text = [](const nlohmann::json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); };
  if (target.is_string()) return text(target);
  if (!target.is_array() || target.empty()) return false;
  for (const auto& element : target)
    if (!text(element)) return false;
  return true;
}

std::optional<std::string> PdUseParams::validate() const { return node_id_failure(node_id); }

Result<PdUseParams, error::DispatcherError> PdUseParams::parse(const jsonrpc::JsonRpcRequest& request) {
  return parse_pd_params<PdUseParams>(request);
}

boost::asio::awaitable<frame::MethodResult> pd_use(frame::RouteContext& ctx, PdUseParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  NLOG_DEBUG(kLogTarget, "pd-use: uid={} node_id={} path={} blocksize={}", ctx.caller.uid, params.node_id, params.path,
             params.blocksize);
  if (ctx.cluster_options().physical_disc_management == 0)
    co_return unexpected(error::NodeError::PdUseFeatureDisabled());
  if (!is_disk_path(params.path)) co_return unexpected(error::NodeError::PdUseBadPath());
  if (params.blocksize != 4096 && params.blocksize != 512) co_return unexpected(error::NodeError::PdUseBadBlocksize());
  if (params.serial_number && !is_ctl_serial(*params.serial_number))
    co_return unexpected(error::NodeError::PdUseBadSerialNumber());
  if (params.target && !target_is_valid(*params.target)) co_return unexpected(error::NodeError::PdUseBadTarget());

  auto found = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::DispatcherError::DatabaseError>,
      [&](db::Tx& tx) -> Result<Found, db::DbError> {
        Found out;
        auto at_path = db::entities::storage::fetch_disk_identity_by_device(tx, params.node_id, params.path);
        if (!at_path) return unexpected(std::move(at_path.error()));
        out.at_path = std::move(*at_path);
        // Online already: the serial number is not looked at.
        if (out.at_path && out.at_path->ctl_serial) return out;
        // Reached only when the path has no row or its row has no online serial, so the holder of
        // the requested serial number matters now.
        if (params.serial_number) {
          auto by_serial =
              db::entities::storage::fetch_disk_identity_by_node_ctl_serial(tx, params.node_id, *params.serial_number);
          if (!by_serial) return unexpected(std::move(by_serial.error()));
          out.by_serial = std::move(*by_serial);
        }
        return out;
      },
      frame::TxMode::Connection);
  if (!found) co_return unexpected(std::move(found.error()));
  if (found->at_path && found->at_path->ctl_serial) co_return unexpected(error::NodeError::PdUseAlreadyOnline());
  // Model and serial together tell whether both rows are the same disk. If the holder is model M
  // serial 1 and the path has model M serial 2, the request is refused; with serial 1 at both it
  // goes on. With no row at the path there is nothing to match, so any holder refuses it.
  if (found->by_serial && (!found->at_path || found->by_serial->model != found->at_path->model ||
                           found->by_serial->serial != found->at_path->serial))
    co_return unexpected(error::NodeError::PdUseSerialOccupied());

  // Keyed on the path through the same function as pd-unuse, so both commands on one path compete
  // for one guard.
  const std::string resource = disk_guard_resource(params.path);
  nlohmann::json command{{"path", params.path}, {"blocksize", params.blocksize}};
  // Optional values are left out of the command when absent, while the record below holds them as
  // null.
  if (params.serial_number) command["serial_number"] = *params.serial_number;
  if (params.target) command["target"] = *params.target;
  nlohmann::json record{{"node_id", params.node_id},
                        {"path", params.path},
                        {"blocksize", params.blocksize},
                        {"serial_number", params.serial_number ? nlohmann::json(*params.serial_number) : nlohmann::json()},
                        {"target", params.target.value_or(nlohmann::json())},
                        {"resource", resource}};
  co_return co_await relay_guarded_disk_command(
      ctx, resource,
      DiskCommand{.agent_method = "disk-use",
                  .command_params = std::move(command),
                  .record_params = std::move(record),
                  .node_id = params.node_id,
                  .relayed_line = fmt::format("pd-use: rpc_id={} node_id={} path={} → relayed", rpc_id, params.node_id,
                                              params.path)});
}

const frame::RouteRow kPdUseRoute = frame::route<&pd_use>("pd-use", kLogTarget);

}  // namespace ndd::methods::node
