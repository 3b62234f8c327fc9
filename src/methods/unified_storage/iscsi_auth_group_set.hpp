// iscsi-auth-group-set: renames a CHAP auth group and/or replaces its credential. A credential
// that changes is sent to the SAN controller first and waited for; only once it took it are the
// group's rows replaced, in one transaction. An unchanged credential never reaches the controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "methods/unified_storage/auth_group_inputs.hpp"

namespace ndd::methods::unified_storage {

struct IscsiAuthGroupSetParams {
  std::int32_t vdc_id = 0;
  std::int32_t auth_group_id = 0;
  std::optional<std::string> name;
  std::vector<nlohmann::json> secrets_given;  // as sent; read into `secrets` by parse
  std::vector<domain::unified_storage::AuthSecretSetInput> secrets;               // exactly one

  static constexpr auto kFields =
      params::record<IscsiAuthGroupSetParams>(
          "IscsiAuthGroupSetParams", params::field("vdc_id", &IscsiAuthGroupSetParams::vdc_id),
          params::field("auth_group_id", &IscsiAuthGroupSetParams::auth_group_id),
          params::field("name", &IscsiAuthGroupSetParams::name),
          params::field("secrets", &IscsiAuthGroupSetParams::secrets_given))
          .positional_in_full()
          .refusing_repeated_keys();
  // Decoding failures: JsonRpcValidationError; failed rules: InvalidAuthGroupParameters.
  static Result<IscsiAuthGroupSetParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

boost::asio::awaitable<frame::MethodResult> iscsi_auth_group_set(frame::RouteContext& ctx,
                                                                      IscsiAuthGroupSetParams params);
// Its route row, "iscsi-auth-group-set".
extern const frame::RouteRow kIscsiAuthGroupSetRoute;

}  // namespace ndd::methods::unified_storage
