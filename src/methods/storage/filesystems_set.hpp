// filesystems-set: a dataset's properties changed by the storage agent of the node serving its
// pool; the client's request goes to it with the dataset's name and its answer comes back
// through the storage reply area.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::storage {

struct FilesystemsSetParams {
  std::string guid;  // the dataset's guid, decimal; other members go to the agent as they are

  static constexpr auto kFields =
      params::record<FilesystemsSetParams>("Params", params::field("guid", &FilesystemsSetParams::guid));
  std::optional<std::string> validate() const;
};

// Relayed. The cluster's filesystem methods switched off: FilesystemsFeatureDisabled. Refusals as
// relay_dataset_query says, with the FilesystemsSet variants.
boost::asio::awaitable<frame::MethodResult> filesystems_set(frame::RouteContext& ctx,
                                                               FilesystemsSetParams params);
// Its route row, "filesystems-set".
extern const frame::RouteRow kFilesystemsSetRoute;

}  // namespace ndd::methods::storage
