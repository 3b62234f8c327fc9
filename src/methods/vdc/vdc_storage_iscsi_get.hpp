// vdc-storage-iscsi-get: a tenant's iSCSI target as the database knows it (IQN, portal group with
// its portals, auth group with its number of CHAP users) and the number of sessions its SAN
// controller reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcStorageIscsiGetParams {
  std::int32_t vdc_id = 0;

  static constexpr auto kFields =
      params::record<VdcStorageIscsiGetParams>("Params", params::field("vdc_id", &VdcStorageIscsiGetParams::vdc_id))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

// The sessions of a "iscsi-get-connections-target-node" reply: the number of addresses over the
// elements of /result/data/connections; none when that is no array.
std::optional<std::int64_t> count_target_sessions(const nlohmann::json& reply);

boost::asio::awaitable<frame::MethodResult> vdc_storage_iscsi_get(frame::RouteContext& ctx,
                                                                       VdcStorageIscsiGetParams params);
// Its route row, "vdc-storage-iscsi-get".
extern const frame::RouteRow kVdcStorageIscsiGetRoute;

}  // namespace ndd::methods::vdc
