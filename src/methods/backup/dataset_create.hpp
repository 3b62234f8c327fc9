// backup-dataset-create: a new backup dataset on the consuming pool with the most free space that
// can hold it, made by the storage agent of the pool's node (its backup area first); answered
// once the agent confirmed both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::backup {

struct BackupDatasetCreateParams {
  std::string name;                              // 1 to 128 characters
  std::optional<std::int64_t> size_hint_bytes;   // not below 0

  static constexpr auto kFields =
      params::record<BackupDatasetCreateParams>("Params", params::field("name", &BackupDatasetCreateParams::name),
                                                params::field("size_hint_bytes",
                                                              &BackupDatasetCreateParams::size_hint_bytes))
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

// The space asked of a pool for a hint: the hint and 20 bytes per whole 100, at most the largest
// 64-bit value; none without a positive hint.
std::optional<std::int64_t> backup_space_required(std::optional<std::int64_t> hint);

boost::asio::awaitable<frame::MethodResult> dataset_create(frame::RouteContext& ctx, BackupDatasetCreateParams params);
extern const frame::RouteRow kBackupDatasetCreateRoute;

}  // namespace ndd::methods::backup
