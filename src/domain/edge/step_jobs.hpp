// The two jobs of an edge router's step that a command to one of its VM's agents carries out: the
// parent stands for the client's request, the relay job for the command, whose reply completes the
// parent. Both are of the edge service (15) with the context "edge", by which the reply areas tell
// an edge's step from a VM's own request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stores/job.hpp"

namespace ndd::frame {
class RouteContext;
}

namespace ndd::domain::edge {

inline constexpr std::int32_t kEdgeServiceId = 15;
inline constexpr std::string_view kEdgeJobContext = "edge";

struct StepJobs {
  stores::JobRecord parent;  // the frame's method, the client's reply queue and sync flag, its uid
  stores::JobRecord relay;   // `command`, no reply queue, its parent the client's request
};

// Both jobs record `vm_locked` (a lock the request took): the relay's reply releases it, the
// parent's time-out too.
StepJobs step_jobs(const frame::RouteContext& ctx, const std::string& relay_rpc_id, const std::string& command,
                   const std::string& edge_id, std::int32_t vm_id, bool vm_locked);

}  // namespace ndd::domain::edge
