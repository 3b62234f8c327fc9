// The vm area's routes.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/vm/vm_boot_media_list.hpp"
#include "methods/vm/vm_change_vdc.hpp"
#include "methods/vm/vm_check_configuration.hpp"
#include "methods/vm/vm_console.hpp"
#include "methods/vm/vm_get.hpp"
#include "methods/vm/vm_history.hpp"
#include "methods/vm/vm_inventory.hpp"
#include "methods/vm/vm_list.hpp"
#include "methods/vm/vm_perfdata.hpp"
#include "methods/vm/vm_profiles.hpp"
#include "methods/vm/vm_set.hpp"
#include "methods/vm/vm_statuses.hpp"
#include "methods/vm/vm_unlock.hpp"
#include "methods/vm/vms_balloon.hpp"
#include "methods/vm/vms_clone.hpp"
#include "methods/vm/vms_cpu_priority.hpp"
#include "methods/vm/vms_remove.hpp"
#include "methods/vm/vms_create.hpp"
#include "methods/vm/vms_restart.hpp"
#include "methods/vm/vms_resume.hpp"
#include "methods/vm/vms_resume_pool.hpp"
#include "methods/vm/vms_start.hpp"
#include "methods/vm/vms_stop.hpp"
#include "methods/vm/vms_suspend.hpp"
#include "methods/vm/vms_suspend_pool.hpp"
#include "methods/vm/vms_vcpu_class.hpp"

namespace ndd::methods::vm {
namespace {

using frame::route;

constexpr frame::RouteRow kRoutes[] = {
    route<&vm_inventory, VmInventoryParams>("vm-inventory"),
    route<&vm_list>("vm-list"),
    route<&vm_statuses, VmStatusesParams>("vm-statuses"),
    route<&vm_history>("vm-history"),
    route<&vm_boot_media_list>("vm-boot_media-list"),
    route<&vm_profiles>("vm-profiles"),
    route<&vm_console>("vm-console"),
    route<&vm_get>("vm-get"),
    route<&vm_perfdata>("vm-perfdata"),
    route<&vms_start>("vms-start"),
    route<&vms_stop>("vms-stop"),
    route<&vms_restart>("vms-restart"),
    route<&vm_change_vdc>("vm-change-vdc"),
    route<&vm_unlock>("vm-unlock"),
    // Runtime settings a node applies to a running VM.
    route<&vms_balloon>("vms-balloon"),
    route<&vms_cpu_priority>("vms-cpu-priority"),
    route<&vms_vcpu_class>("vms-vcpu-class"),
    // A running VM's configuration, read out by its node's agent.
    route<&vm_check_configuration>("vm-check-configuration"),
    route<&vm_set>("vm-set"),
    // Cloning a stopped VM.
    route<&vms_clone>("vms-clone"),
    route<&vms_remove>("vms-remove"),
    // Suspend and resume, of one VM and of a pool's VMs.
    route<&vms_suspend>("vms-suspend"),
    route<&vms_resume>("vms-resume"),
    route<&vms_suspend_pool>("vms-suspend-pool"),
    route<&vms_resume_pool>("vms-resume-pool"),
    // Creation: the storage agent first, then the VM agent.
    route<&vms_create>("vms-create"),
};

}  // namespace
}  // namespace ndd::methods::vm

std::span<const ndd::frame::RouteRow> ndd::methods::vm_routes() noexcept { return vm::kRoutes; }
