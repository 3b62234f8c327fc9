// backup-snapshot-remove: one snapshot of a backup dataset removed by the storage agent of the
// node serving its pool; a snapshot already absent counts as removed.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::backup {

struct BackupSnapshotRemoveParams {
  std::string dataset_name;  // at least 1 character
  std::string snapshot;      // 1 to 128 characters

  static constexpr auto kFields =
      params::record<BackupSnapshotRemoveParams>(
          "Params", params::field("dataset_name", &BackupSnapshotRemoveParams::dataset_name),
          params::field("snapshot", &BackupSnapshotRemoveParams::snapshot))
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> snapshot_remove(frame::RouteContext& ctx,
                                                            BackupSnapshotRemoveParams params);
extern const frame::RouteRow kBackupSnapshotRemoveRoute;

}  // namespace ndd::methods::backup
