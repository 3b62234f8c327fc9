// vms-add-nic: adds one network port to a stopped VM. The checks come first (no migration, the
// VM in the caller's scope and its vDC granted, stopped, a free slot, the network the vDC's, the
// IP guard, rate limit and address, the pool and its node, the vDC's address limit); then the
// port with its MAC and addresses is written in one transaction (the address limit checked again
// under the network's pool lock). After the commit the VM is locked and the storage agent of the
// pool's node gets the VM with the new port; its reply answers the client and releases the lock.
// Any failure after the commit removes the port again and releases the lock the request took.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmsAddNicParams {
  std::int32_t vm_id = 0;  // its key is "id"
  std::int32_t network_id = 0;
  std::optional<std::int32_t> slot;
  std::optional<std::int32_t> ratelimit_mbits;
  std::optional<std::int32_t> ip_guard;
  std::optional<std::string> address;
  std::optional<std::string> mac;
  std::optional<std::vector<std::string>> address_v6;
  bool skip_v4 = false;
  bool skip_v6 = false;

  static constexpr auto kFields =
      params::record<VmsAddNicParams>(
          "Params", params::field("id", &VmsAddNicParams::vm_id),
          params::field("network_id", &VmsAddNicParams::network_id, &params::deserialize_i32_from_int_or_string),
          params::field("slot", &VmsAddNicParams::slot),
          params::field("ratelimit_mbits", &VmsAddNicParams::ratelimit_mbits),
          params::field("ip_guard", &VmsAddNicParams::ip_guard, &params::deserialize_i32_lenient),
          params::field("address", &VmsAddNicParams::address), params::field("mac", &VmsAddNicParams::mac),
          params::field("address_v6", &VmsAddNicParams::address_v6),
          params::defaulted("skip_v4", &VmsAddNicParams::skip_v4),
          params::defaulted("skip_v6", &VmsAddNicParams::skip_v6))
          .positional_at_least(2)
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vms_add_nic(frame::RouteContext& ctx, VmsAddNicParams params);
// Its route row, "vms-add-nic".
extern const frame::RouteRow kVmsAddNicRoute;

}  // namespace ndd::methods::vm
