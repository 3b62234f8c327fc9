// vm-disk-set-label: sets or clears (null) the label of one disk of a VM. The label is written at
// once, with the VM's modified time, and the label it replaced is kept; the VM agent of the node
// serving the VM gets "vm-set" with the VM's item, the new label in it. The reply area answers the
// client and puts the old label back when the agent refuses; every failure before the command is
// out puts it back here (only while the disk still carries the label written) and leaves no
// pending record. No VM lock is taken and a running VM is accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/lenient.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

// A member that must be given, as a string or null ("expected string or null").
params::Decoded<nlohmann::json> read_disk_label(const nlohmann::json& v);

struct VmDiskSetLabelParams {
  std::int32_t vm_id = 0;
  std::string guid;  // a JSON number is taken as its decimal text
  nlohmann::json label;  // a string, or null to clear the label

  static constexpr auto kFields =
      params::record<VmDiskSetLabelParams>(
          "Params", params::field("vm_id", &VmDiskSetLabelParams::vm_id),
          params::field("guid", &VmDiskSetLabelParams::guid, &params::deserialize_string_from_string_or_number),
          params::field("label", &VmDiskSetLabelParams::label, &read_disk_label))
          .positional_in_full()
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

inline constexpr std::size_t kLongestDiskLabel = 127;  // bytes

boost::asio::awaitable<frame::MethodResult> vm_disk_set_label(frame::RouteContext& ctx, VmDiskSetLabelParams params);
// Its route row, "vm-disk-set-label".
extern const frame::RouteRow kVmDiskSetLabelRoute;

}  // namespace ndd::methods::vm
