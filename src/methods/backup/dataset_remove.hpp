// backup-dataset-remove: a whole backup dataset removed by the storage agent of the node serving
// its pool; a dataset already absent counts as removed, so a repeated removal succeeds.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::backup {

struct BackupDatasetRemoveParams {
  std::string dataset_name;  // at least 1 character

  static constexpr auto kFields =
      params::record<BackupDatasetRemoveParams>("Params",
                                                params::field("dataset_name", &BackupDatasetRemoveParams::dataset_name))
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> dataset_remove(frame::RouteContext& ctx, BackupDatasetRemoveParams params);
extern const frame::RouteRow kBackupDatasetRemoveRoute;

}  // namespace ndd::methods::backup
