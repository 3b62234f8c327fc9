// The vm area's routes.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/vm/vm_backup_restore.hpp"
#include "methods/vm/vm_backup_send.hpp"
#include "methods/vm/vm_boot_media_list.hpp"
#include "methods/vm/vm_change_vdc.hpp"
#include "methods/vm/vm_check_configuration.hpp"
#include "methods/vm/vm_console.hpp"
#include "methods/vm/vm_disk_set_label.hpp"
#include "methods/vm/vm_get.hpp"
#include "methods/vm/vm_import_area_list.hpp"
#include "methods/vm/vm_import_area_process.hpp"
#include "methods/vm/vm_history.hpp"
#include "methods/vm/vm_inventory.hpp"
#include "methods/vm/vm_list.hpp"
#include "methods/vm/golden_images_list.hpp"
#include "methods/vm/vm_migrate.hpp"
#include "methods/vm/vm_migrate_status.hpp"
#include "methods/vm/vm_migration.hpp"
#include "methods/vm/vm_perfdata.hpp"
#include "methods/vm/vm_profiles.hpp"
#include "methods/vm/vm_ratelimit_nic.hpp"
#include "methods/vm/vm_remove_nic.hpp"
#include "methods/vm/vm_ratelimit_disk.hpp"
#include "methods/vm/vm_remove_disk.hpp"
#include "methods/vm/vm_set.hpp"
#include "methods/vm/vm_snapshot_list.hpp"
#include "methods/vm/vm_statuses.hpp"
#include "methods/vm/vm_unlock.hpp"
#include "methods/vm/vms_add_nic.hpp"
#include "methods/vm/vms_balloon.hpp"
#include "methods/vm/vms_clone.hpp"
#include "methods/vm/vms_cpu_priority.hpp"
#include "methods/vm/vms_remove.hpp"
#include "methods/vm/vms_add_disk.hpp"
#include "methods/vm/vms_create.hpp"
#include "methods/vm/vms_disk_resize.hpp"
#include "methods/vm/vms_restart.hpp"
#include "methods/vm/vms_resume.hpp"
#include "methods/vm/vms_resume_pool.hpp"
#include "methods/vm/vms_rollback.hpp"
#include "methods/vm/vms_snapshot.hpp"
#include "methods/vm/vms_snapshot_remove.hpp"
#include "methods/vm/vms_start.hpp"
#include "methods/vm/vms_stop.hpp"
#include "methods/vm/vms_suspend.hpp"
#include "methods/vm/vms_suspend_pool.hpp"
#include "methods/vm/vms_vcpu_class.hpp"

namespace ndd::methods::vm {
namespace {

// Built on first use, from the rows the methods' own files define: the list compiles no decoder.
std::span<const frame::RouteRow> rows() noexcept {
  static const frame::RouteRow kRoutes[] = {
      kVmInventoryRoute,
      kVmListRoute,
      kGoldenImagesListRoute,
      kVmStatusesRoute,
      kVmHistoryRoute,
      kVmBootMediaListRoute,
      kVmProfilesRoute,
      kVmConsoleRoute,
      kVmGetRoute,
      kVmPerfdataRoute,
      kVmsStartRoute,
      kVmsStopRoute,
      kVmsRestartRoute,
      kVmChangeVdcRoute,
      kVmUnlockRoute,
      // Runtime settings a node applies to a running VM.
      kVmsBalloonRoute,
      kVmsCpuPriorityRoute,
      kVmsVcpuClassRoute,
      // A running VM's configuration, read out by its node's agent.
      kVmCheckConfigurationRoute,
      kVmSetRoute,
      // Cloning a stopped VM.
      kVmsCloneRoute,
      kVmsRemoveRoute,
      // Suspend and resume, of one VM and of a pool's VMs.
      kVmsSuspendRoute,
      kVmsResumeRoute,
      kVmsSuspendPoolRoute,
      kVmsResumePoolRoute,
      // Creation: the storage agent first, then the VM agent.
      kVmsCreateRoute,
      // A stopped VM's network ports, through the storage agent.
      kVmsAddNicRoute,
      kVmRemoveNicRoute,
      kVmRatelimitNicRoute,
      // A VM's disks.
      kVmsDiskResizeRoute,
      kVmRemoveDiskRoute,
      kVmDiskSetLabelRoute,
      kVmRatelimitDiskRoute,
      kVmsAddDiskRoute,
      // Snapshots: listed from the database; taken, rolled back to and removed by the storage agent.
      kVmSnapshotListRoute,
      kVmsSnapshotRoute,
      kVmsRollbackRoute,
      kVmsSnapshotRemoveRoute,
      // Backups: a VM's root dataset sent to a receiver; a node made to receive one for the
      // import area.
      kVmBackupSendRoute,
      kVmBackupRestoreRoute,
      // The import area: received backups listed, and one made a VM by the storage agent.
      kVmImportAreaListRoute,
      kVmImportAreaProcessRoute,
      // Migration: admitted and answered at once, then run in the background.
      kVmMigrateRoute,
      kVmMigrateStatusRoute,
      // A stopped VM's root dataset copied to another pool.
      kVmMigrationRoute,
  };
  return kRoutes;
}

}  // namespace
}  // namespace ndd::methods::vm

std::span<const ndd::frame::RouteRow> ndd::methods::vm_routes() noexcept { return vm::rows(); }
