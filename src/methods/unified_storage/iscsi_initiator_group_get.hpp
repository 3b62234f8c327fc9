// iscsi-initiator-group-get: one initiator group of the caller's tenants with its initiator names
// and networks, read from the database.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "methods/unified_storage/iscsi_initiator_group_delete.hpp"

namespace ndd::methods::unified_storage {

using IscsiInitiatorGroupGetParams = IscsiInitiatorGroupIdParams;

// {"id", "initiators": [names], "name": text or null, "networks": ["a.b.c.d/p"]}. A group of a
// tenant the caller is not granted answers like an unknown one.
boost::asio::awaitable<frame::MethodResult> iscsi_initiator_group_get(frame::RouteContext& ctx,
                                                                           IscsiInitiatorGroupGetParams params);
// Its route row, "iscsi-initiator-group-get".
extern const frame::RouteRow kIscsiInitiatorGroupGetRoute;

}  // namespace ndd::methods::unified_storage
