// vdc-volume-map: a tenant's created volume exported as a LUN of the tenant's target to an
// initiator group (an existing one, or a new one created here) through a portal group of the
// tenant's pool. The mapping row is reserved before any controller step, so the unique keys
// decide between racing requests first, and a failed step takes back what the request did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "domain/unified_storage/san_inputs.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcVolumeMapParams {
  std::int32_t vdc_id = 0;
  std::int32_t volume_id = 0;
  std::string protocol;  // "iscsi" or "nvme"
  std::optional<std::int32_t> lun_id;
  std::optional<std::int32_t> portal_group_id;
  std::optional<std::int32_t> initiator_group_id;
  std::optional<domain::unified_storage::NewInitiatorGroup> new_initiator_group;

  static constexpr auto kFields =
      params::record<VdcVolumeMapParams>(
          "Params", params::field("vdc_id", &VdcVolumeMapParams::vdc_id),
          params::field("volume_id", &VdcVolumeMapParams::volume_id),
          params::field("protocol", &VdcVolumeMapParams::protocol, &domain::unified_storage::read_protocol_name),
          params::field("lun_id", &VdcVolumeMapParams::lun_id),
          params::field("portal_group_id", &VdcVolumeMapParams::portal_group_id),
          params::field("initiator_group_id", &VdcVolumeMapParams::initiator_group_id),
          params::field("new_initiator_group", &VdcVolumeMapParams::new_initiator_group))
          .positional_at_least(3);
  // Decoded (JsonRpcValidationError), then the field rules: InvalidVolumeMapParameters.
  static Result<VdcVolumeMapParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// The network address of an IPv4 network text ("10.1.2.5/24" -> "10.1.2.0/24"); none when the
// text is no such network (octets above 255, a prefix above 32).
std::optional<std::string> normalized_ipv4_network(std::string_view text);

boost::asio::awaitable<frame::MethodResult> vdc_volume_map(frame::RouteContext& ctx,
                                                                VdcVolumeMapParams params);
// Its route row, "vdc-volume-map".
extern const frame::RouteRow kVdcVolumeMapRoute;

}  // namespace ndd::methods::vdc
