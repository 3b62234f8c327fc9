// The backup area's routes: the backup datasets on the storage agents, their transfers and the
// removal of a dataset or one of its snapshots.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/backup/dataset_create.hpp"
#include "methods/backup/dataset_receive.hpp"
#include "methods/backup/dataset_remove.hpp"
#include "methods/backup/dataset_send.hpp"
#include "methods/backup/snapshot_remove.hpp"

namespace ndd::methods::backup {
namespace {

std::span<const frame::RouteRow> rows() noexcept {
  static const frame::RouteRow kRoutes[] = {
      kBackupDatasetCreateRoute, kBackupDatasetSendRoute,    kBackupDatasetReceiveRoute,
      kBackupDatasetRemoveRoute, kBackupSnapshotRemoveRoute,
  };
  return kRoutes;
}

}  // namespace
}  // namespace ndd::methods::backup

namespace ndd::methods {
std::span<const frame::RouteRow> backup_routes() noexcept { return methods::backup::rows(); }
}  // namespace ndd::methods
