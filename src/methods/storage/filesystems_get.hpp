// filesystems-get: a dataset's properties read by the storage agent of the node serving its
// pool; the client's request goes to it with the dataset's name and its answer comes back
// through the storage reply area.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::storage {

struct FilesystemsGetParams {
  std::string guid;  // the dataset's guid, decimal; other members go to the agent as they are

  static constexpr auto kFields =
      params::record<FilesystemsGetParams>("Params", params::field("guid", &FilesystemsGetParams::guid));
  std::optional<std::string> validate() const;
};

// Relayed. Refusals as
// relay_dataset_query says, with the FilesystemsGet variants.
boost::asio::awaitable<frame::MethodResult> filesystems_get(frame::RouteContext& ctx,
                                                               FilesystemsGetParams params);
// Its route row, "filesystems-get".
extern const frame::RouteRow kFilesystemsGetRoute;

}  // namespace ndd::methods::storage
