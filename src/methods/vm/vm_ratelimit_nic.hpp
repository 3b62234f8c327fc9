// vm-ratelimit-nic: sets (a number, 0 included) or clears (null) the bandwidth limit of one of a
// VM's ports. The checks come first (no migration, the limit given and not negative, the port the
// VM's and the VM in the caller's scope, its vDC granted, version 4, the port's slot, not locked);
// then the VM is locked and the limit written. A stopped VM is answered at once and unlocked; any
// other gets the command on the node that runs it, whose reply answers the client and releases
// the lock. The limit written stays whatever the agent answers: nothing of it is put back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/views.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

// The limit's three states: absent (refused by the handler), null (clear it), a number (set it).
using RatelimitMbits = std::optional<std::optional<std::int32_t>>;
params::Decoded<RatelimitMbits> read_ratelimit_mbits(const nlohmann::json& v);

struct VmRatelimitNicParams {
  std::int32_t vm_id = 0;
  std::int32_t port_id = 0;
  RatelimitMbits ratelimit_mbits;

  static constexpr auto kFields =
      params::record<VmRatelimitNicParams>(
          "Params", params::field("vm_id", &VmRatelimitNicParams::vm_id),
          params::field("port_id", &VmRatelimitNicParams::port_id),
          params::field("ratelimit_mbits", &VmRatelimitNicParams::ratelimit_mbits, &read_ratelimit_mbits))
          .positional_at_least(2)
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vm_ratelimit_nic(frame::RouteContext& ctx, VmRatelimitNicParams params);
// Its route row, "vm-ratelimit-nic".
extern const frame::RouteRow kVmRatelimitNicRoute;

}  // namespace ndd::methods::vm
