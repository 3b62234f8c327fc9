// vm-set: changes up to five settings of one VM (name, vCPU count, memory size, description, boot
// medium). The new values are written at once and the VM's agent view is relayed as "vm-set" to
// the agent of the node serving the VM, whatever its power state; the agent's reply answers the
// client. The values replaced travel with the request ("prev_setting", kind "vm_settings"): every
// failure before the command is out, a refusal by the agent and the request's time-out put them
// back, each column only while it still holds the value written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

// The settings as the client sent them: each member absent, or its raw JSON value (null included).
struct VmSetVmParams {
  std::optional<nlohmann::json> name;
  std::optional<nlohmann::json> cpus;
  std::optional<nlohmann::json> ram;
  std::optional<nlohmann::json> description;
  std::optional<nlohmann::json> boot_media;

  static params::Decoded<std::optional<nlohmann::json>> raw(const nlohmann::json& value) { return value; }
  static constexpr auto kFields = params::record<VmSetVmParams>(
      "VmSetVmParams", params::field("name", &VmSetVmParams::name, &raw),
      params::field("cpus", &VmSetVmParams::cpus, &raw), params::field("ram", &VmSetVmParams::ram, &raw),
      params::field("description", &VmSetVmParams::description, &raw),
      params::field("boot_media", &VmSetVmParams::boot_media, &raw));

  // {"boot_media","cpus","description","name","ram"}: each member's value, null when absent.
  nlohmann::json serialize() const;
};

struct VmSetParams {
  std::int32_t id = 0;
  VmSetVmParams vm_params;

  static constexpr auto kFields = params::record<VmSetParams>("Params", params::field("id", &VmSetParams::id),
                                                              params::field("vm_params", &VmSetParams::vm_params))
                                      .positional_in_full();
  // The record, then `id` at least 1 (JsonRpcValidationError), then the name (SetNameNull,
  // SetNameBadValue) before the memory size's alignment (SetRamNotAligned).
  static Result<VmSetParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// The failure code of a present `name`: "vm_name_null", "vm_name_empty" (nothing but Unicode white
// space) or "vm_name_type" (not a string); none for a usable name, which is kept as it came.
std::optional<std::string> validate_vm_set_name(const nlohmann::json& name);
// "ram_not_aligned" for an integer (or integer text) that is no multiple of 4096; none otherwise,
// other values being the handler's to judge.
std::optional<std::string> validate_vm_set_fields(const nlohmann::json& ram);

boost::asio::awaitable<frame::MethodResult> vm_set(frame::RouteContext& ctx, VmSetParams params);
// Its route row, "vm-set".
extern const frame::RouteRow kVmSetRoute;

}  // namespace ndd::methods::vm
