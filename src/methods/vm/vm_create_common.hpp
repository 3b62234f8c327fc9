// What the methods that create a VM share once the request is checked: the guest document's
// completion (resolver defaults, Windows settings), the pool choice, the VM's entries in the
// storage agent's command (ports, disks, the edge router's sshd line), and the undo of a creation
// that failed after its rows were committed. Meant to be shared with vms-clone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/entities/network/ports.hpp"
#include "frame/cleanup.hpp"
#include "frame/route_context.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::methods::vm {

// Fills the resolver part of the guest document: "search" (the host name's domain, "local"
// without one) and "name_server" (three public resolvers) when missing. A resolver that is not
// an object is refused with the guest check's text ("resolver item is not a HASH").
std::optional<std::string> complete_guest_resolver(nlohmann::json& guest);

// A Windows guest (OS type 7): the configured key management host, and an Administrator user
// (CreateWindowsAdminRequired otherwise).
inline constexpr std::int32_t kWindowsOsType = 7;
Result<void, error::DispatcherError> apply_windows_guest(nlohmann::json& guest, const std::string& kms_host);

// The pool a new VM's disks go to.
struct ChosenPool {
  std::string guid;  // decimal text, as the database gives it
  std::string name;
  std::string lif;  // empty when the pool has none
};
// The pool of the selector (its guid in decimal), else the least-used consuming pool (among the
// pools where the image is active, when it is active somewhere); then the image must be active on
// it whenever its distribution map is not empty. Its lines go to the method's log target.
boost::asio::awaitable<Result<ChosenPool, error::DispatcherError>> choose_pool(
    frame::RouteContext& ctx, const std::optional<std::string>& selector,
    const std::optional<nlohmann::json>& per_pool_status);

// A created port as the storage agent's command lists it (slot + 4, the optional members only when set).
nlohmann::json port_command_object(const db::entities::network::CreatedVmPort& port);

// An edge router VM (service 15): the command's guest gains the sshd ListenAddress line for the
// address of its slot 5 port, written from the parsed IPv4 address, never from the text as it
// came, then the edge software's upgrade and restart, each a command of its own after the
// script's; no slot 5 port or no valid IPv4 address: nothing changes.
inline constexpr std::int32_t kEdgeRouterService = 15;
void apply_edge_workaround(nlohmann::json& description, std::int32_t vm_id,
                           const std::vector<db::entities::network::CreatedVmPort>& ports, std::string_view log_target);

// A copy of a VM description fit to keep in the request stores: the guest users' passwords masked.
nlohmann::json without_guest_secrets(nlohmann::json description);

// Removes a VM whose creation failed after its rows were committed (the VM row, its ports and
// addresses, console ports, status rows and its quota hold), on the port's own short bound.
// Logged under `log_target`: INFO "<method>: vm_id=<id> removed after a failed creation", ERROR
// "<method>: removal of vm_id=<id> failed: <text>". True once removed.
boost::asio::awaitable<bool> remove_created_vm(frame::CleanupPort port, std::string_view log_target,
                                               std::string_view method, std::int32_t vm_id);

// Registered with the handler's frame right after the commit: every way out before the command is
// out removes the VM again (a failed removal is tried once more in the service's task group); a
// cancelled handler leaves the removal to the task group. Once the command is out (the handler
// succeeds) the reply areas or the time-out own the VM.
frame::UndoToken remove_created_vm_on_failure(frame::RouteContext& ctx, std::int32_t vm_id);

}  // namespace ndd::methods::vm
