// Whether a VM already runs somewhere: every enabled, online node's VM agent is asked for its
// inventory ("host-inventory") at once, and the VMs each reports as running (status 3) are
// collected. Each probe is a command with its own rpc_id ("<rpc_id>-live-<node>") whose store
// rows are gone once its wait is over, whatever the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/port_source.hpp"

namespace ndd::config {
struct Config;
}
namespace ndd::frame {
class Pending;
class RouteContext;
struct AgentCommand;
}
namespace ndd::stores {
struct CallbackOutcome;
}

namespace ndd::domain::vm {

// What a probe of the agents needs instead of a handler's whole frame, so that a reply area's own
// work can run it too: the configuration, the bound of the request it serves (none for a reply
// area's work) and the frame's call. A handler's port (`ctx.port<LivenessPort>()`) carries the
// request's deadline; a reply area builds one from its services and stores. The references
// outlive the port.
class LivenessPort {
 public:
  using Deadline = frame::PortSource::Deadline;
  static LivenessPort from(const frame::PortSource& source) { return LivenessPort(source); }
  // Without `stores` call fails with InternalError "request stores not initialized".
  LivenessPort(const services::Services& services, const stores::RequestStores* stores,
               std::optional<Deadline> deadline)
      : source_(services, stores, deadline) {}

  const config::Config& config() const;
  std::optional<Deadline> deadline() const noexcept { return source_.deadline(); }

  // The frame's call (frame::call_internal): the records stored, the command published (within
  // the deadline, without one within `timeout`), the reply waited for up to `timeout`; the records
  // and the waiter are gone when it returns, whatever the outcome, a cancellation included.
  boost::asio::awaitable<Result<stores::CallbackOutcome, error::DispatcherError>> call(
      frame::Pending records, frame::AgentCommand command, std::chrono::milliseconds timeout) const;

 private:
  explicit LivenessPort(const frame::PortSource& source) : source_(source) {}
  frame::PortSource source_;
};

struct LivenessProbeReport {
  std::vector<std::int32_t> probed;    // in the cluster's list order
  std::vector<std::int32_t> answered;  // with an answer that is no error
  std::vector<std::int32_t> silent;    // no answer in time, an error answer, or not sent
  std::map<std::int32_t, std::int32_t> alive;  // VM id -> the lowest node reporting it running
  bool disabled = false;                       // VM_LIVENESS_PROBE_ENABLED is off

  friend bool operator==(const LivenessProbeReport&, const LivenessProbeReport&) = default;
};

// Probes every enabled "ONLINE" node of the cluster manager's list for at most
// VM_LIVENESS_PROBE_TIMEOUT_SECS, and no longer than the port's deadline less two seconds (what
// the command after the probe needs) when it has one. Errors: the node status query's error
// unchanged, InternalError "CallbackWaiters not initialized". A node that cannot be asked is silent.
boost::asio::awaitable<Result<LivenessProbeReport, error::DispatcherError>> probe_vm_liveness(
    const LivenessPort& port, std::string rpc_id);
// The same for a handler: the probe bounded by the request's deadline (ctx.port<LivenessPort>()).
boost::asio::awaitable<Result<LivenessProbeReport, error::DispatcherError>> probe_vm_liveness(
    frame::RouteContext& ctx, std::string rpc_id);

// The VMs an inventory answer reports running: its "/result/data" members that hold a "VMs"
// object, each member of it keyed by a VM id whose value reads as the integer 3.
std::vector<std::int32_t> running_vms_of_inventory(const nlohmann::json& reply);

struct LivenessVerdict {
  enum class Kind : std::uint8_t { AliveOnTarget, AliveOn, NotRunning, Undetermined };
  Kind kind = Kind::Undetermined;
  std::int32_t node = 0;  // AliveOnTarget, AliveOn

  friend bool operator==(const LivenessVerdict&, const LivenessVerdict&) = default;
};

// Alive somewhere: on the target or on that node; else not running when some node was probed
// and none stayed silent; else undetermined.
LivenessVerdict liveness_verdict(const LivenessProbeReport& report, std::int32_t vm_id,
                                 std::optional<std::int32_t> target);

// "probed=<n> answered=<n> silent=<JSON list of node ids>".
std::string liveness_probe_summary(const LivenessProbeReport& report);

}  // namespace ndd::domain::vm
