// The command an edge router's operation sends to its service VM's agent under a relay rpc id of
// its own: the parent job stands for the client's request, the relay job and the VM agent record
// for the command, whose reply completes the parent. Nothing stays behind when it cannot go out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"

namespace ndd::methods::edge {

// The method's own errors for a failed statement, a VM the agent cannot be told about, and a
// command that could not be routed or published (each carries the text).
struct EdgeRelayErrors {
  error::DispatcherError (*db)(std::string text);
  error::DispatcherError (*relay)(std::string text);
  std::function<error::DispatcherError()> not_found;
};

struct EdgeVmCommand {
  std::string edge_id;
  std::int32_t vm_id = 0;
  std::string command;  // the VM agent's method: "vms-start", "vms-stop", "vms-remove", ...
  // The command's params besides "id" and "item" ("vdc_id" of a removal).
  nlohmann::json extra_params = nlohmann::json::object();
  // The params name the VM as "id" (the power and removal commands); a command whose agents know
  // the VM by a member of its own (a rate limit's "vm_id") goes without it.
  bool vm_as_id = true;
  // The VM agent record's params: {"vm_id"}, or the item with `api_version` and `vm_id` added.
  bool item_in_record = false;
  // The request took the VM's lock: its time-out may release it.
  bool vm_locked = false;
  // The VM agent record's params as the caller made them (a setting's carrier), instead of the two
  // forms above.
  std::optional<nlohmann::json> record;
  // For a VM bound to a node (its rhost): the item without "pool" and "pool_name", and the params
  // naming the node as "node_id".
  bool bound_to_node = false;
  // A pending context the VM agent record keeps for the reply areas (svc_data): the jobs' own is
  // "edge".
  std::optional<std::string> vi_context;
};

// Reads the VM as its agent sees it (any caller's VM), resolves its node, then stores the agent
// record, the parent job (the frame's method, the client's reply queue, its uid) and the relay job
// and publishes. Logs INFO "<method>: rpc_id={} edge_id={} vm_id={} relay_rpc_id={} → relayed to
// node={}". A store failure is returned unchanged; anything else that stops the command after the
// read is `errors.relay` with the error's display text.
boost::asio::awaitable<frame::MethodResult> relay_edge_vm_command(frame::RouteContext& ctx, const EdgeVmCommand& c,
                                                                      const EdgeRelayErrors& errors);

// edge-start, edge-stop and edge-restart: the feature, the edge and the caller's right to it, then `command`
// ("vms-start", "vms-stop", "vms-restart") relayed whatever the VM's state. No lock, status or row is touched.
boost::asio::awaitable<frame::MethodResult> power_edge_vm(frame::RouteContext& ctx, const std::string& edge_id,
                                                                   std::string command);

}  // namespace ndd::methods::edge
