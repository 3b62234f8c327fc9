// vms-create: a new VM. Every check on the request and the reads come first; the VM's rows (the
// machine, its disk sequence, ports and addresses, console ports, and the space it holds against
// its vDC's quota, checked under the vDC's creation lock) are written in one transaction; then the
// storage agent of the chosen pool's node is asked to make the VM's datasets. Its reply, then the
// VM agent's, answer the client. A failure after the commit removes the VM again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "methods/vm/vm_create_params.hpp"

namespace ndd::methods::vm {

inline constexpr std::string_view kVmsCreateLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_create";

boost::asio::awaitable<frame::MethodResult> vms_create(frame::RouteContext& ctx, VmsCreateParams params);
// Its route row, "vms-create".
extern const frame::RouteRow kVmsCreateRoute;

}  // namespace ndd::methods::vm
