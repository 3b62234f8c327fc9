// vm-import-area-process: a finished item of the import area made a registered VM. In one
// transaction the VM's row, root dataset, disks, ports and import progress are written (with the
// source VM's identifiers, or new ones); the backup snapshot that came with the item is then
// registered, and the storage agent of the pool's node renames the received dataset to the VM's
// own path. The storage reply area completes the VM, removes the item and answers the client.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmImportAreaProcessParams {
  std::string item;                // the item's dataset
  std::optional<bool> regen_IDs;   // only true takes new identifiers

  static constexpr auto kFields =
      params::record<VmImportAreaProcessParams>("Params", params::field("item", &VmImportAreaProcessParams::item),
                                                params::field("regen_IDs", &VmImportAreaProcessParams::regen_IDs))
          .positional_at_least(1)
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vm_import_area_process(frame::RouteContext& ctx,
                                                                   VmImportAreaProcessParams params);
extern const frame::RouteRow kVmImportAreaProcessRoute;

}  // namespace ndd::methods::vm
