// pd-replace: asks the node-side agent of the node that serves a pool to replace one of the
// pool's devices by a donor disk of the same node ("disk-replace"), after the node confirmed that
// the donor is free ("disk-info", waited for here: any doubt stops the operation). The node-side
// reply area records the donor's pool role, releases the guards and answers the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::node {

struct PdReplaceParams {
  std::int32_t node_id = 0;
  std::string pool;
  std::string device;
  std::string new_device;

  static constexpr auto kFields =
      params::record<PdReplaceParams>("Params", params::field("node_id", &PdReplaceParams::node_id),
                                      params::field("pool", &PdReplaceParams::pool),
                                      params::field("device", &PdReplaceParams::device),
                                      params::field("new_device", &PdReplaceParams::new_device))
          .positional_in_full();
  std::optional<std::string> validate() const;
  static Result<PdReplaceParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

inline constexpr std::chrono::seconds kDonorLookupTimeout{30};

// What the donor lookup's answer says of the donor.
enum class DonorVerdict : std::uint8_t { Free, NotFree, Unknown };
// Free: "/result/code" is the integer 1 and "/result/data"."used" is "SPARE" or "UNUSED"; NotFree:
// code 1 and another role text (`role` gets it); Unknown: anything else.
DonorVerdict donor_verdict(const nlohmann::json& reply, std::string& role);

// In order: the feature (-24901), the device a pool member name (-24903), the donor a disk path
// (-24904), the two naming different disks (-24905), the pool served by the node (-24902), no
// replacement running on the pool (-24906), the donor disk's guard free (-24504), the donor free
// by the node's word within 30 s (-24907 when it is not, -24908 when that stays in doubt).
// Relayed, both guards held for the reply; any failure releases them, and the lookup's job and
// waiter are gone once the lookup ends.
boost::asio::awaitable<frame::MethodResult> pd_replace(frame::RouteContext& ctx, PdReplaceParams params);
// Its route row, "pd-replace".
extern const frame::RouteRow kPdReplaceRoute;

}  // namespace ndd::methods::node
