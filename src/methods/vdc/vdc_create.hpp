// vdc-create: a new tenant from a name, a description, quotas and over-subscription rates; the
// database gives its id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

// The quotas are read into the store's own record, which the new row takes as it stands.
struct VdcCreateParams : db::entities::vdc::VdcQuotas {
  std::string name;  // 1 to 255 characters
  std::optional<std::string> description;  // at most 1024 characters

  using P = VdcCreateParams;
  static constexpr auto kFields =
      params::record<P>(
          "Params", params::field("name", &P::name), params::field("description", &P::description),
          params::field("quota_ram_gb", &P::quota_ram_gb, &params::deserialize_opt_i32_from_number_or_string),
          params::field("quota_space_gb", &P::quota_space_gb, &params::deserialize_opt_i32_from_number_or_string),
          params::field("quota_cpu_ghz", &P::quota_cpu_ghz, &params::deserialize_opt_i32_from_number_or_string),
          params::field("quota_cpu_cores", &P::quota_cpu_cores, &params::deserialize_opt_i32_from_number_or_string),
          params::field("quota_space_snapshots", &P::quota_space_snapshots,
                        &params::deserialize_opt_i32_from_number_or_string),
          params::field("quota_oversubscription_rate_space_gb", &P::quota_oversubscription_rate_space_gb,
                        &params::deserialize_opt_f64_from_number_or_string),
          params::field("quota_oversubscription_rate_ram", &P::quota_oversubscription_rate_ram,
                        &params::deserialize_opt_f64_from_number_or_string),
          params::field("quota_oversubscription_rate_cpu_cores", &P::quota_oversubscription_rate_cpu_cores,
                        &params::deserialize_opt_f64_from_number_or_string),
          params::field("quota_oversubscription_rate_cpu_ghz", &P::quota_oversubscription_rate_cpu_ghz,
                        &params::deserialize_opt_f64_from_number_or_string),
          params::field("quota_oversubscription_rate_space_snapshots", &P::quota_oversubscription_rate_space_snapshots,
                        &params::deserialize_opt_f64_from_number_or_string))
          .positional_in_full();

  // Absent or null params: "No params at all" (-2002); then the fields; then the lengths.
  static Result<VdcCreateParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
  std::optional<std::string> validate() const;
};

// {"vdc_id": <new id>}.
boost::asio::awaitable<frame::MethodResult> vdc_create(frame::RouteContext& ctx, VdcCreateParams params);
// Its route row, "vdc-create".
extern const frame::RouteRow kVdcCreateRoute;

}  // namespace ndd::methods::vdc
