// backup-dataset-receive: the node serving a backup dataset's pool listens for a backup stream
// into the dataset on a send-receive port reserved for the request; answered at once with the
// node and port a sender is to use. The storage reply area frees the port when the agent reports
// the end of the receive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::backup {

struct BackupDatasetReceiveParams {
  std::string dataset_name;              // at least 1 character
  std::optional<std::uint16_t> timeout;  // 300 when absent

  static constexpr auto kFields =
      params::record<BackupDatasetReceiveParams>(
          "Params", params::field("dataset_name", &BackupDatasetReceiveParams::dataset_name),
          params::field("timeout", &BackupDatasetReceiveParams::timeout))
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> dataset_receive(frame::RouteContext& ctx,
                                                            BackupDatasetReceiveParams params);
extern const frame::RouteRow kBackupDatasetReceiveRoute;

}  // namespace ndd::methods::backup
