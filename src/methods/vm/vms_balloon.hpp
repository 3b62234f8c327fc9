// vms-balloon: sets a VM's memory balloon request. The agent counts the request in 4096-byte
// pages, so the request is kept as the bytes of those whole pages (none for less than one page).
// The VM lock is taken first; the new value is written under it, and the VM's agent gets the
// page count with the VM's item. Every failure after the lock puts the previous value back and
// releases the lock; after the relay the reply area (or the time-out) does both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmsBalloonParams {
  std::int32_t vm_id = 0;
  std::int64_t bytes = 0;

  static constexpr auto kFields =
      params::record<VmsBalloonParams>("Params", params::field("vm_id", &VmsBalloonParams::vm_id),
                                       params::field("bytes", &VmsBalloonParams::bytes))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

inline constexpr std::int64_t kBalloonPageBytes = 4096;

// The request as the agent applies it: whole pages, and their bytes (none below one page).
struct BalloonRequest {
  std::int64_t page = 0;
  std::optional<std::int64_t> stored_bytes;
};
BalloonRequest balloon_request(std::int64_t bytes);

boost::asio::awaitable<frame::MethodResult> vms_balloon(frame::RouteContext& ctx, VmsBalloonParams params);
// Its route row, "vms-balloon".
extern const frame::RouteRow kVmsBalloonRoute;

}  // namespace ndd::methods::vm
