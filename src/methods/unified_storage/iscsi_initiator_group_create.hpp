// iscsi-initiator-group-create: a tenant's new initiator group. Its row is reserved (pending)
// under an id from the table's sequence, then the SAN controller of the tenant's pool is asked to
// create it under that id; the controller's reply, through the SAN reply area, confirms the row
// with its members or removes it, and answers the client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::unified_storage {

struct IscsiInitiatorGroupCreateParams {
  std::int32_t vdc_id = 0;
  std::string name;
  std::vector<std::string> initiators;
  std::vector<std::string> networks;

  static constexpr auto kFields =
      params::record<IscsiInitiatorGroupCreateParams>(
          "IscsiInitiatorGroupCreateParams", params::field("vdc_id", &IscsiInitiatorGroupCreateParams::vdc_id),
          params::field("name", &IscsiInitiatorGroupCreateParams::name),
          params::field("initiators", &IscsiInitiatorGroupCreateParams::initiators),
          params::field("networks", &IscsiInitiatorGroupCreateParams::networks))
          .positional_in_full()
          .refusing_repeated_keys();
  // Decoding failures: JsonRpcValidationError; failed rules: InvalidInitiatorGroupParameters.
  static Result<IscsiInitiatorGroupCreateParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

boost::asio::awaitable<frame::MethodResult> iscsi_initiator_group_create(frame::RouteContext& ctx,
                                                                              IscsiInitiatorGroupCreateParams params);
// Its route row, "iscsi-initiator-group-create".
extern const frame::RouteRow kIscsiInitiatorGroupCreateRoute;

}  // namespace ndd::methods::unified_storage
