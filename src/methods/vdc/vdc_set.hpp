// vdc-set: changes a tenant's name, description, quotas and over-subscription rates; each can be
// left as it is, set, or cleared. A space quota below the space in use is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

// A setting: absent (unchanged), null (cleared) or a value.
template <class T>
using Setting = std::optional<std::optional<T>>;

// Read strictly: quotas are JSON integers in the 32-bit range, rates any JSON number.
struct VdcParams {
  Setting<std::string> name;
  Setting<std::string> description;
  Setting<std::int32_t> quota_ram_gb;
  Setting<std::int32_t> quota_space_gb;
  Setting<std::int32_t> quota_cpu_ghz;
  Setting<std::int32_t> quota_cpu_cores;
  Setting<std::int32_t> quota_space_snapshots;
  Setting<double> quota_oversubscription_rate_space_gb;
  Setting<double> quota_oversubscription_rate_ram;
  Setting<double> quota_oversubscription_rate_cpu_cores;
  Setting<double> quota_oversubscription_rate_cpu_ghz;
  Setting<double> quota_oversubscription_rate_space_snapshots;

  // The members are read by `read` (their three states do not fit the common rule); the record's
  // name is what the reader's texts call it.
  static constexpr auto kFields = params::record<VdcParams>("VdcParams");

  bool empty() const;
  // An object by key, or an array by position; null and other values fail.
  static params::Decoded<VdcParams> read(const nlohmann::json& v);
};

struct VdcSetParams {
  std::int32_t id = 0;
  VdcParams vdc_params;

  static constexpr auto kFields = params::record<VdcSetParams>(
      "Params", params::field("id", &VdcSetParams::id),
      params::field("vdc_params", &VdcSetParams::vdc_params, &VdcParams::read)).positional_in_full();
  // Absent or null params: "No param id" (-3301); then the fields; then `id` of 0 or more and the
  // name and description rules with their own errors.
  static Result<VdcSetParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// {}. The caller's grants must cover the vDC.
boost::asio::awaitable<frame::MethodResult> vdc_set(frame::RouteContext& ctx, VdcSetParams params);
// Its route row, "vdc-set".
extern const frame::RouteRow kVdcSetRoute;

}  // namespace ndd::methods::vdc
