// backup-dataset-send: the transfer of a snapshot of a backup dataset to a receiver listening on a
// host and port, relayed to the storage agent of the node serving the dataset's pool; the storage
// reply area answers the client once the agent reports the end of the transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::backup {

struct BackupDatasetSendParams {
  std::string dataset_name;           // at least 1 character
  std::string current;                // 1 to 128 characters
  std::string host;                   // at least 1 character
  std::uint16_t port = 0;
  std::optional<std::string> parent;
  std::optional<std::uint16_t> timeout;  // 30 when absent

  static constexpr auto kFields =
      params::record<BackupDatasetSendParams>("Params",
                                              params::field("dataset_name", &BackupDatasetSendParams::dataset_name),
                                              params::field("current", &BackupDatasetSendParams::current),
                                              params::field("host", &BackupDatasetSendParams::host),
                                              params::field("port", &BackupDatasetSendParams::port),
                                              params::field("parent", &BackupDatasetSendParams::parent),
                                              params::field("timeout", &BackupDatasetSendParams::timeout))
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> dataset_send(frame::RouteContext& ctx, BackupDatasetSendParams params);
extern const frame::RouteRow kBackupDatasetSendRoute;

}  // namespace ndd::methods::backup
