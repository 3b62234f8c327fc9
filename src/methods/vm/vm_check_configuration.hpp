// vm-check-configuration: asks the VM agent of the node that runs a VM to read out the VM's
// runtime configuration; the VM agents' reply area compares the read-out with the database and
// answers the client. A check of the same VM finished less than ten seconds ago is answered at
// once from its cached outcome, and a node whose agent said it cannot read configurations out is
// refused for five minutes without a command. The handler writes nothing in PostgreSQL and takes
// no lock; its only writes are the two pending records, which go again when the command cannot
// be published.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmCheckConfigurationParams {
  std::int32_t vm_id = 0;

  static constexpr auto kFields =
      params::record<VmCheckConfigurationParams>("Params",
                                                 params::field("vm_id", &VmCheckConfigurationParams::vm_id))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

// Refusals, in order: no such VM or its pool row missing (-4940), out of the caller's vDC scope
// (-403), not wanted running (-4941), then the node's resolver error, a node that cannot read out
// (-4943), a store error, a command that could not be published (-4942). Otherwise the cached
// outcome {"meta": {"fetched_at"}, "mismatch_count", "status"}, or relayed.
boost::asio::awaitable<frame::MethodResult> vm_check_configuration(frame::RouteContext& ctx,
                                                                        VmCheckConfigurationParams params);
// Its route row, "vm-check-configuration".
extern const frame::RouteRow kVmCheckConfigurationRoute;

}  // namespace ndd::methods::vm
