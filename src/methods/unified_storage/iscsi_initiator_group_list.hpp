// iscsi-initiator-group-list: a tenant's initiator groups with the number of their initiators and
// networks, read from the database.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::unified_storage {

struct IscsiGroupListParams {
  std::int32_t vdc_id = 0;                   // 0 or more
  std::optional<nlohmann::json> objective;  // given (not null): the groups keyed by id text

  static constexpr auto kFields = params::record<IscsiGroupListParams>(
      "IscsiGroupListParams", params::field("vdc_id", &IscsiGroupListParams::vdc_id),
      params::field("objective", &IscsiGroupListParams::objective));
  std::optional<std::string> validate() const;
};
// The initiator group list refuses a key given twice; the auth group list does not.
using IscsiInitiatorGroupListParams = params::RefusingRepeatedKeys<IscsiGroupListParams>;

// Items {"id", "initiators_count", "name", "networks_count"} by ascending id. A tenant the caller
// is not granted: Authz.
boost::asio::awaitable<frame::MethodResult> iscsi_initiator_group_list(frame::RouteContext& ctx,
                                                                            IscsiInitiatorGroupListParams params);
// Its route row, "iscsi-initiator-group-list".
extern const frame::RouteRow kIscsiInitiatorGroupListRoute;

}  // namespace ndd::methods::unified_storage
