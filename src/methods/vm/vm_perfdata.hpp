// vm-perfdata: a VM's performance series from InfluxDB, or its latest figures, as the server
// answers them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmPerfdataParams {
  std::int32_t vm_id = 0;
  std::optional<std::string> metric;      // cpu, disk, net, ram, balloon or all; none: the latest figures
  std::optional<std::string> interval;    // window up to now: 1 or 2 digits and s, m, h, d or w; 1h when absent
  std::optional<std::string> slice;       // group width: 1 or 2 digits and s, m or h; 30s when absent
  std::optional<std::uint64_t> begin_time;  // epoch seconds; with end_time instead of the interval
  std::optional<std::uint64_t> end_time;

  static constexpr auto kFields =
      params::record<VmPerfdataParams>("Params", params::field("vm_id", &VmPerfdataParams::vm_id),
                                       params::field("metric", &VmPerfdataParams::metric),
                                       params::field("interval", &VmPerfdataParams::interval),
                                       params::field("slice", &VmPerfdataParams::slice),
                                       params::field("begin_time", &VmPerfdataParams::begin_time),
                                       params::field("end_time", &VmPerfdataParams::end_time))
          .positional_at_least(1);
  std::optional<std::string> validate() const;
};

// The InfluxQL text for the request, or the refusal of its first unfit value (metric, slice,
// begin_time, end_time, interval, in that order). Every value the text holds has passed a check.
Result<std::string, error::DispatcherError> build_vm_perfdata_query(const VmPerfdataParams& params);

// An unknown VM is told before the caller's scope is looked at; a VM outside it is refused with
// Authz. A statement error inside the server's answer is part of the answer.
boost::asio::awaitable<frame::MethodResult> vm_perfdata(frame::RouteContext& ctx, VmPerfdataParams params);
// Its route row, "vm-perfdata".
extern const frame::RouteRow kVmPerfdataRoute;

}  // namespace ndd::methods::vm
