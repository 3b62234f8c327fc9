// iscsi-initiator-group-set: renames an initiator group and/or replaces its initiators or networks.
// An unchanged composition never reaches the SAN controller; a changed one is applied there by
// deleting the group and creating it again under the same tag (two waited exchanges), and then
// written to the database in one transaction. A group a target maps is refused a new composition:
// its deletion would cut the target's live sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::unified_storage {

struct IscsiInitiatorGroupSetParams {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> initiators;
  std::optional<std::vector<std::string>> networks;

  static constexpr auto kFields = params::record<IscsiInitiatorGroupSetParams>(
      "IscsiInitiatorGroupSetParams", params::field("id", &IscsiInitiatorGroupSetParams::id),
      params::field("name", &IscsiInitiatorGroupSetParams::name),
      params::field("initiators", &IscsiInitiatorGroupSetParams::initiators),
      params::field("networks", &IscsiInitiatorGroupSetParams::networks))
          .refusing_repeated_keys();
  // Decoding failures: JsonRpcValidationError; failed rules on id and name:
  // InvalidInitiatorGroupParameters (the lists are checked by the handler).
  static Result<IscsiInitiatorGroupSetParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

boost::asio::awaitable<frame::MethodResult> iscsi_initiator_group_set(frame::RouteContext& ctx,
                                                                           IscsiInitiatorGroupSetParams params);
// Its route row, "iscsi-initiator-group-set".
extern const frame::RouteRow kIscsiInitiatorGroupSetRoute;

}  // namespace ndd::methods::unified_storage
