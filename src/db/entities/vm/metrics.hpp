// A VM's live memory figures from InfluxDB (never an error: a failure gives absent figures and
// a debug line) and the set of all VM ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}
namespace ndd::db::influx {
class InfluxClient;
}

namespace ndd::db::entities::vm {

struct VmLiveMetrics {
  std::optional<double> ram_used;                      // bhyve_cpu vmemoryuse
  std::optional<std::int64_t> ram_balloon_requested;   // virtio_balloon pages * 4096
  std::optional<std::int64_t> ram_balloon_performed;   // virtio_balloon actual * 4096

  friend bool operator==(const VmLiveMetrics&, const VmLiveMetrics&) = default;
};

// The two InfluxQL statements (last 25 s, vm_id tag matched whole), in one query text.
std::string build_vm_live_metrics_query(VmId vm_id);

// The figures from one query's answer ({"results": [...]}); unsuitable values are absent.
VmLiveMetrics parse_vm_live_metrics(const nlohmann::json& answer);

boost::asio::awaitable<VmLiveMetrics> fetch_vm_live_metrics(const influx::InfluxClient& client, VmId vm_id);

Result<std::unordered_set<std::int32_t>, DbError> fetch_all_vm_ids(Tx& tx);

}  // namespace ndd::db::entities::vm
