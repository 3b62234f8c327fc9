// vm-history: a VM's status changes, oldest first, optionally within a window of epoch seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmHistoryParams {
  std::int32_t vm_id = 0;
  std::optional<std::int32_t> lines;        // 1..999; 50000 when absent
  std::optional<std::int64_t> ts_start;     // epoch seconds
  std::optional<std::int64_t> ts_finish;    // epoch seconds

  static constexpr auto kFields =
      params::record<VmHistoryParams>("Params", params::field("vm_id", &VmHistoryParams::vm_id),
                                      params::field("lines", &VmHistoryParams::lines),
                                      params::field("ts_start", &VmHistoryParams::ts_start),
                                      params::field("ts_finish", &VmHistoryParams::ts_finish))
          .positional_at_least(1);
  std::optional<std::string> validate() const;
};

inline constexpr std::int32_t kVmHistoryDefaultLines = 50000;
inline constexpr std::int64_t kVmHistoryOldestTs = 1531924200;
inline constexpr std::int64_t kVmHistoryLatestTs = 2222222222;

// A role-scoped caller gets [] both for a VM outside its VDCs and for a VM that does not exist;
// an unrestricted caller is told when the VM does not exist.
boost::asio::awaitable<frame::MethodResult> vm_history(frame::RouteContext& ctx, VmHistoryParams params);
// Its route row, "vm-history".
extern const frame::RouteRow kVmHistoryRoute;

}  // namespace ndd::methods::vm
