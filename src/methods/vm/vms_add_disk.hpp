// vms-add-disk: adds a new disk to a VM of hardware version 4 or later: its size (1 GiB up to the
// cluster's maximum, a multiple of both sector sizes), sector sizes (512 or 4096), limits, label
// and slot (the lowest free of 1..5 when none is given), within the vDC's storage quota. The VM's
// next disk sequence number is drawn, the VM locked, and the storage agent of the node serving its
// pool gets "vms-add-disk"; its reply records the disk, releases the lock and answers the client.
// Every failure after the lock releases it and removes the pending records (the sequence number
// drawn stays used).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct SectorSize {
  std::optional<std::int32_t> logical;
  std::optional<std::int32_t> physical;

  static constexpr auto kFields =
      params::record<SectorSize>("SectorSize", params::field("logical", &SectorSize::logical),
                                 params::field("physical", &SectorSize::physical))
          .positional_in_full();
};

struct VmsAddDiskParams {
  std::int32_t vm_id = 0;
  std::int64_t size = 0;
  std::optional<std::int32_t> slot;
  std::optional<SectorSize> sector_size;
  std::optional<std::int32_t> mbps_limit;
  std::optional<std::int32_t> iops_limit;
  std::optional<std::string> label;

  using R = VmsAddDiskParams;
  static constexpr auto kFields =
      params::record<R>("Params", params::field("vm_id", &R::vm_id), params::field("size", &R::size),
                        params::field("slot", &R::slot), params::field("sector_size", &R::sector_size),
                        params::field("mbps_limit", &R::mbps_limit), params::field("iops_limit", &R::iops_limit),
                        params::field("label", &R::label))
          .positional_at_least(2)
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

// The root dataset's name as the storage agent takes it: without a leading "/pools/".
std::string agent_root_dataset_name(const std::string& name);

boost::asio::awaitable<frame::MethodResult> vms_add_disk(frame::RouteContext& ctx, VmsAddDiskParams params);
// Its route row, "vms-add-disk".
extern const frame::RouteRow kVmsAddDiskRoute;

}  // namespace ndd::methods::vm
