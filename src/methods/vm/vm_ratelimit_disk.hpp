// vm-ratelimit-disk: sets or clears the throughput (mbps_limit) and operations (iops_limit) limits
// of one disk of a VM. Each limit is absent (left as it is, not sent), null (cleared) or a number.
// The VM is locked and the limits are written first; a stopped VM (wanted status 1 or lower) is
// unlocked and answered at once, any other gets "vm-ratelimit-disk" from the VM agent of its node,
// whose reply releases the lock and answers the client. The limits written stay whatever the agent
// says. Every failure after the lock releases it and removes the pending records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/lenient.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

// A limit of the request: absent, null or a 32-bit integer.
struct RatelimitParam {
  bool present = false;
  std::optional<std::int32_t> value;
};
// A limit given: null, or a JSON integer within 32 bits (the reader's texts otherwise).
params::Decoded<nlohmann::json> read_ratelimit(const nlohmann::json& v);
// What a limit member holds: discarded when the request did not give it.
RatelimitParam ratelimit_param(const nlohmann::json& member);
// "absent", "null" or the number, for the log lines.
std::string format_limit_param(const RatelimitParam& limit);

struct VmRatelimitDiskParams {
  std::int32_t vm_id = 0;
  std::string disk_guid;
  nlohmann::json mbps_limit = nlohmann::json(nlohmann::json::value_t::discarded);
  nlohmann::json iops_limit = nlohmann::json(nlohmann::json::value_t::discarded);

  using R = VmRatelimitDiskParams;
  static constexpr auto kFields =
      params::record<R>("Params", params::field("vm_id", &R::vm_id), params::field("disk_guid", &R::disk_guid),
                        params::FieldRule<R, nlohmann::json>{"mbps_limit", &R::mbps_limit, &read_ratelimit,
                                                             params::Presence::Defaulted},
                        params::FieldRule<R, nlohmann::json>{"iops_limit", &R::iops_limit, &read_ratelimit,
                                                             params::Presence::Defaulted})
          .positional_at_least(2)
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vm_ratelimit_disk(frame::RouteContext& ctx, VmRatelimitDiskParams params);
// Its route row, "vm-ratelimit-disk".
extern const frame::RouteRow kVmRatelimitDiskRoute;

}  // namespace ndd::methods::vm
