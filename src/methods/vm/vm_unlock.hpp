// vm-unlock: clears a VM's lock flag, for unrestricted callers only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmUnlockParams {
  std::int32_t id = 0;

  static constexpr auto kFields =
      params::record<VmUnlockParams>("Params", params::field("id", &VmUnlockParams::id)).positional_in_full();
  std::optional<std::string> validate() const;
};

// Refused to a caller with any vDC scope (-25903) and while a migration of the VM is accepted or
// running (-1611). The flag is cleared whatever it was; a VM that does not exist is a DB error
// naming it. Answers {}.
boost::asio::awaitable<frame::MethodResult> vm_unlock(frame::RouteContext& ctx, VmUnlockParams params);
// Its route row, "vm-unlock".
extern const frame::RouteRow kVmUnlockRoute;

}  // namespace ndd::methods::vm
