// iscsi-auth-group-create: a tenant's new CHAP auth group with its one credential. The group and
// its credential are stored pending under an id from the table's sequence, then the SAN
// controller of the tenant's pool is asked to create the group under that id; its reply, through
// the SAN reply area, confirms them or removes them, and answers the client. The credential is
// kept by the database alone: the pending job carries no secret.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "methods/unified_storage/auth_group_inputs.hpp"

namespace ndd::methods::unified_storage {

struct IscsiAuthGroupCreateParams {
  std::int32_t vdc_id = 0;
  std::string name;
  std::vector<nlohmann::json> secrets_given;  // as sent; read into `secrets` by parse
  std::vector<domain::unified_storage::AuthSecretInput> secrets;               // exactly one

  static constexpr auto kFields =
      params::record<IscsiAuthGroupCreateParams>(
          "IscsiAuthGroupCreateParams", params::field("vdc_id", &IscsiAuthGroupCreateParams::vdc_id),
          params::field("name", &IscsiAuthGroupCreateParams::name),
          params::field("secrets", &IscsiAuthGroupCreateParams::secrets_given))
          .positional_in_full()
          .refusing_repeated_keys();
  // Decoding failures: JsonRpcValidationError; failed rules: InvalidAuthGroupParameters.
  static Result<IscsiAuthGroupCreateParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

boost::asio::awaitable<frame::MethodResult> iscsi_auth_group_create(frame::RouteContext& ctx,
                                                                         IscsiAuthGroupCreateParams params);
// Its route row, "iscsi-auth-group-create".
extern const frame::RouteRow kIscsiAuthGroupCreateRoute;

}  // namespace ndd::methods::unified_storage
