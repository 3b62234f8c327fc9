// iscsi-portal-group-create: a numbered set of listening portals (address and port) handed to the
// SAN controller of one storage pool. The group's id is reserved from its sequence and is the
// `tag` the controller knows it by; the SAN reply area registers the group when the controller
// confirms, and answers the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::unified_storage {

struct PortalParam {
  std::string ip;  // an IPv4 or IPv6 address, kept as written
  std::int32_t port = 0;  // 1000..65535

  static constexpr auto kFields =
      params::record<PortalParam>("PortalRef", params::field("ip", &PortalParam::ip),
                                  params::field("port", &PortalParam::port))
          .positional_in_full();
};

struct IscsiPortalGroupCreateParams {
  std::string name;       // 1..256 characters
  std::string pool_guid;  // the pool's guid as decimal text
  std::vector<PortalParam> portals;  // at least one

  static constexpr auto kFields =
      params::record<IscsiPortalGroupCreateParams>("IscsiPortalGroupCreateParams",
                                                   params::field("name", &IscsiPortalGroupCreateParams::name),
                                                   params::field("pool_guid", &IscsiPortalGroupCreateParams::pool_guid),
                                                   params::field("portals", &IscsiPortalGroupCreateParams::portals))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

// Relayed. A caller limited to some tenants may create groups only on the pools serving them;
// another pool answers as an unknown one. Errors: UnifiedStorageDisabled, UnknownPool <pool_guid
// as given>, Db, the job store's and the publisher's (the job is gone again).
boost::asio::awaitable<frame::MethodResult> iscsi_portal_group_create(frame::RouteContext& ctx,
                                                                           IscsiPortalGroupCreateParams params);
// Its route row, "iscsi-portal-group-create".
extern const frame::RouteRow kIscsiPortalGroupCreateRoute;

}  // namespace ndd::methods::unified_storage
