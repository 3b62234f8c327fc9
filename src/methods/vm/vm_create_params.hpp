// The parameters of a new VM (vms-create) and the rules each loosely typed field passes before
// anything is written: the record and its pre-validation, the value rules of ram, cpus, the vDC,
// the OS profile, the service id, the CPU priority and the pool selector, and the disk and port
// items. Meant to be shared by the methods that create VMs (vms-clone takes the disk and port
// items and the value rules it needs from here).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/network/admission.hpp"
#include "db/entities/network/models.hpp"
#include "error/dispatcher_error.hpp"
#include "params/lenient.hpp"
#include "params/record.hpp"

namespace ndd::core::types {
struct ClusterOptions;
}
namespace ndd::jsonrpc {
struct JsonRpcRequest;
}

namespace ndd::methods::vm {

struct SectorSizeInput {
  std::optional<nlohmann::json> logical;
  std::optional<nlohmann::json> physical;

  static constexpr auto kFields =
      params::record<SectorSizeInput>("SectorSizeInput", params::field("logical", &SectorSizeInput::logical),
                                      params::field("physical", &SectorSizeInput::physical))
          .positional_in_full();
};

struct DiskInput {
  std::int32_t slot = 0;
  std::int64_t size = 0;
  std::optional<std::int32_t> mbps_limit;
  std::optional<std::int32_t> iops_limit;
  std::optional<std::string> label;
  std::optional<SectorSizeInput> sector_size;

  static constexpr auto kFields =
      params::record<DiskInput>("DiskInput",
                                params::field("slot", &DiskInput::slot, &params::deserialize_i32_from_int_or_string),
                                params::field("size", &DiskInput::size),
                                params::field("mbps_limit", &DiskInput::mbps_limit),
                                params::field("iops_limit", &DiskInput::iops_limit),
                                params::field("label", &DiskInput::label),
                                params::field("sector_size", &DiskInput::sector_size))
          .positional_in_full();
};

struct NetworkPortInput {
  std::int32_t slot = 0;
  std::int32_t network_id = 0;
  std::optional<std::string> address;
  std::optional<std::string> mac;
  std::optional<std::int32_t> ip_guard;
  std::optional<std::int32_t> ratelimit_mbits;
  std::optional<std::vector<std::string>> address_v6;
  bool skip_v4 = false;
  bool skip_v6 = false;

  static constexpr auto kFields =
      params::record<NetworkPortInput>(
          "NetworkPortInput",
          params::field("slot", &NetworkPortInput::slot, &params::deserialize_i32_from_int_or_string),
          params::field("network_id", &NetworkPortInput::network_id, &params::deserialize_i32_from_int_or_string),
          params::field("address", &NetworkPortInput::address), params::field("mac", &NetworkPortInput::mac),
          params::field("ip_guard", &NetworkPortInput::ip_guard, &params::deserialize_i32_lenient),
          params::field("ratelimit_mbits", &NetworkPortInput::ratelimit_mbits),
          params::field("address_v6", &NetworkPortInput::address_v6),
          params::defaulted("skip_v4", &NetworkPortInput::skip_v4),
          params::defaulted("skip_v6", &NetworkPortInput::skip_v6))
          .positional_in_full();
};

struct VmsCreateParams {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> ram;
  std::optional<nlohmann::json> cpus;
  std::optional<nlohmann::json> vdc_id;
  std::optional<nlohmann::json> os_profile;
  std::optional<std::int32_t> os_type;
  std::optional<std::vector<nlohmann::json>> disks;
  std::optional<std::vector<nlohmann::json>> network_ports;
  std::optional<nlohmann::json> guest;
  std::optional<nlohmann::json> pool_selector;
  std::optional<nlohmann::json> cpu_priority;
  std::optional<nlohmann::json> service_id;

  static constexpr auto kFields =
      params::record<VmsCreateParams>(
          "Params", params::field("name", &VmsCreateParams::name),
          params::field("description", &VmsCreateParams::description), params::field("ram", &VmsCreateParams::ram),
          params::field("cpus", &VmsCreateParams::cpus), params::field("vdc_id", &VmsCreateParams::vdc_id),
          params::field("os_profile", &VmsCreateParams::os_profile),
          params::field("os_type", &VmsCreateParams::os_type), params::field("disks", &VmsCreateParams::disks),
          params::field("network_ports", &VmsCreateParams::network_ports),
          params::field("guest", &VmsCreateParams::guest),
          params::field("pool_selector", &VmsCreateParams::pool_selector),
          params::field("cpu_priority", &VmsCreateParams::cpu_priority),
          params::field("service_id", &VmsCreateParams::service_id))
          .positional_in_full();

  // Decoding, then the name and RAM alignment checks (a blank name before a misaligned RAM).
  static Result<VmsCreateParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// The record decoded from `params` (absent or null: empty) and pre-validated.
Result<VmsCreateParams, error::DispatcherError> parse_vms_create_params(const nlohmann::json* params);

// The value rules, each refusing with its own error.
Result<std::string, error::DispatcherError> require_vm_name(const std::optional<std::string>& name);
Result<std::int64_t, error::DispatcherError> require_ram(const std::optional<nlohmann::json>& ram,
                                                         const core::types::ClusterOptions& options);
Result<std::int32_t, error::DispatcherError> require_cpus(const std::optional<nlohmann::json>& cpus,
                                                          const core::types::ClusterOptions& options);
Result<std::int32_t, error::DispatcherError> require_vdc_id(const std::optional<nlohmann::json>& vdc_id);
// Read only for an unrestricted caller; anyone else's service id is 0 whatever was sent.
Result<std::int32_t, error::DispatcherError> service_id_rule(const std::optional<nlohmann::json>& service_id,
                                                             bool unrestricted);
Result<core::Uuid, error::DispatcherError> require_os_profile(const std::optional<nlohmann::json>& os_profile);
Result<std::int32_t, error::DispatcherError> cpu_priority_rule(const std::optional<nlohmann::json>& cpu_priority);
// None: the automatic choice.
Result<std::optional<std::string>, error::DispatcherError> decode_pool_selector(
    const std::optional<nlohmann::json>& value);
// The names of the pools whose entry has status "active", in key order.
std::vector<std::string> active_pools_of_profile(const std::optional<nlohmann::json>& per_pool_status);

// One disk as the checks leave it.
struct DiskRequest {
  std::int32_t slot = 0;
  std::int64_t size = 0;
  std::optional<std::int32_t> mbps_limit;
  std::optional<std::int32_t> iops_limit;
  std::optional<std::string> label;
  std::int32_t logical = 512;
  std::int32_t physical = 4096;
};
// Every disk item in order; `min_size` is the first disk's minimum (the OS profile's).
Result<std::vector<DiskRequest>, error::DispatcherError> check_disk_items(const std::optional<std::vector<nlohmann::json>>& disks,
                                                                       const core::Uuid& profile, std::int64_t min_size,
                                                                       const core::types::ClusterOptions& options);
// The whole GiB of the disks, rounded down.
std::int64_t requested_space_gb(const std::vector<DiskRequest>& disks);

// Every port item in order against the vDC's networks.
Result<std::vector<db::entities::network::NetworkPortInput>, error::DispatcherError> check_port_items(
    const std::optional<std::vector<nlohmann::json>>& ports, const std::vector<db::entities::network::NetScopeRow>& scope,
    std::int32_t vdc_id);

}  // namespace ndd::methods::vm
