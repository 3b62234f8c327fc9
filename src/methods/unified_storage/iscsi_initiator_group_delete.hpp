// iscsi-initiator-group-delete: the SAN controller of the group's pool is asked to delete the
// group; its reply, through the SAN reply area, removes the rows and answers the client. A group
// still mapped by a target is refused.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::unified_storage {

struct IscsiInitiatorGroupIdParams {
  std::int32_t id = 0;  // at least 1

  static constexpr auto kFields =
      params::record<IscsiInitiatorGroupIdParams>("IscsiInitiatorGroupIdParams",
                                                  params::field("id", &IscsiInitiatorGroupIdParams::id))
          .positional_in_full();
  std::optional<std::string> validate() const;
};
using IscsiInitiatorGroupDeleteParams = IscsiInitiatorGroupIdParams;

boost::asio::awaitable<frame::MethodResult> iscsi_initiator_group_delete(frame::RouteContext& ctx,
                                                                              IscsiInitiatorGroupDeleteParams params);
// Its route row, "iscsi-initiator-group-delete".
extern const frame::RouteRow kIscsiInitiatorGroupDeleteRoute;

}  // namespace ndd::methods::unified_storage
