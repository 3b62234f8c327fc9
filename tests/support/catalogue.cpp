// The client methods: every wire name with its parameter record, the record's keys in field
// order, how its decoder reads `params`, and the module of its handler.
#include "support/catalogue.hpp"

#include <array>

namespace nivaro_test {

namespace {

using K = std::string_view;
using enum Decoding;
using enum MethodArea;

// Each array from here to the catalogue lists the accepted keys for one method, and a key's index
// is its position in the braces, so reordering the strings changes data and not only layout. The
// spellings are matched byte for byte, which is why the inconsistent ones further down must stay
// as they are. A method without keys has no array, because C++ does not allow an array of length
// zero; its catalogue row holds {} instead. The arrays stand in the same order as their rows, and
// each is used by exactly one row.
constexpr K k_vm_check_configuration[] = {"vm_id"};
constexpr K k_vms_clone[] = {"vm_id", "name", "description"};
// Thirteen keys, the longest list in the catalogue. Indexes run from name at 0 through vdc_id at 4
// and network_ports at 8 to service_id at 12. A key inserted in the middle moves the index of each
// later one, so the record's fields have to move with it.
constexpr K k_vms_create[] = {"name", "description", "ram", "cpus", "vdc_id", "os_profile", "os_type", "disks", "network_ports", "guest", "pool_selector", "cpu_priority", "service_id"};
constexpr K k_vm_change_vdc[] = {"vm_id", "src_vdc", "dst_vdc"};
// The machine is called "id" here, not "vm_id". The same holds for vm-unlock, vms-remove,
// vms-restart, vms-start, vms-stop, vms-add-nic, vms-disk-resize, vm-console and vm-get, while
// vm-change-vdc and vms-clone, for example, take "vm_id". The spelling cannot be worked out from
// the method name, so look it up here before writing a request.
constexpr K k_vm_set[] = {"id", "vm_params"};
constexpr K k_vm_unlock[] = {"id"};
constexpr K k_vms_remove[] = {"id", "vdc_id"};
constexpr K k_vms_balloon[] = {"vm_id", "bytes"};
constexpr K k_vms_cpu_priority[] = {"vm_id", "cpu_priority"};
// vms-restart, vms-stop and vms-start agree on their first three keys: id at 0, hard_timeout at 1
// and noacpi at 2. vms-start then adds node_id at 3. A change to the shared part has to be made in
// three arrays, since nothing ties them together.
constexpr K k_vms_restart[] = {"id", "hard_timeout", "noacpi"};
// This takes "vm_id" although its neighbours vms-start and vms-stop take "id", and node_id sits at
// index 1 here but at index 3 in vms-start. Neither the spelling nor the position can be copied
// from one to the other.
constexpr K k_vms_resume[] = {"vm_id", "node_id"};
constexpr K k_vms_resume_pool[] = {"pool_name"};
constexpr K k_vms_start[] = {"id", "hard_timeout", "noacpi", "node_id"};
constexpr K k_vms_stop[] = {"id", "hard_timeout", "noacpi"};
constexpr K k_vms_suspend[] = {"vm_id"};
// "takeback-on-fail" is written with hyphens, unlike the underscored keys around it. It can't be a
// C++ identifier, so the wire key and the name of the record field that carries it must differ.
// Changing the hyphens to underscores would make it a different key.
constexpr K k_vms_suspend_pool[] = {"pool_name", "takeback-on-fail"};
constexpr K k_vms_vcpu_class[] = {"vm_id", "vcpu_class"};
// match_vm_migrate_key returns positions in this array, so the order here is part of that
// function's result: vm_id is 0, migration_type 1, target_node_id 2, target_pool_id 3, timeout_sec
// 4 and switchover_ms 5. Swapping two strings still compiles but silently swaps the indexes its
// callers receive. A new key put at the end gets 6 and leaves the others alone.
constexpr K k_vm_migrate[] = {"vm_id", "migration_type", "target_node_id", "target_pool_id", "timeout_sec", "switchover_ms"};
// Progress is looked up by "migration_id" and not by the machine, so a caller holding only a vm_id
// has no key to pass it under.
constexpr K k_vm_migrate_status[] = {"migration_id"};
constexpr K k_vm_migration[] = {"vm_id", "migration_pool"};
// The disk is named by "guid" here but by "disk_guid" in vm-ratelimit-disk, vm-remove-disk and
// vms-disk-resize. All four address a disk of a machine, so the difference is easy to miss when a
// request is copied from one to another.
constexpr K k_vm_disk_set_label[] = {"vm_id", "guid", "label"};
constexpr K k_vm_ratelimit_disk[] = {"vm_id", "disk_guid", "mbps_limit", "iops_limit"};
constexpr K k_vm_ratelimit_nic[] = {"vm_id", "port_id", "ratelimit_mbits"};
constexpr K k_vm_remove_disk[] = {"vm_id", "disk_guid"};
constexpr K k_vm_remove_nic[] = {"vm_id", "port_id"};
// mbps_limit and iops_limit carry the same names as in vm-ratelimit-disk but sit at 4 and 5
// instead of 2 and 3, because size, slot and sector_size come first. An index is only meaningful
// together with the array it was taken from.
constexpr K k_vms_add_disk[] = {"vm_id", "size", "slot", "sector_size", "mbps_limit", "iops_limit", "label"};
// Ten keys, the same as those of edge-add-nic apart from the first, which is "id" here and
// "edge_id" there. Indexes 1 to 9, from network_id to skip_v6, therefore line up between the two,
// and a key added to one list without the other breaks that match.
constexpr K k_vms_add_nic[] = {"id", "network_id", "slot", "ratelimit_mbits", "ip_guard", "address", "mac", "address_v6", "skip_v4", "skip_v6"};
constexpr K k_vms_disk_resize[] = {"id", "disk_guid", "size"};
constexpr K k_vm_backup_restore[] = {"timeout"};
// The destination is target_ip and target_port, and the earlier snapshot is parent_snap.
// backup-dataset-send spells the corresponding keys host, port and parent, so the two send methods
// do not share a request shape.
constexpr K k_vm_backup_send[] = {"vm_id", "target_ip", "target_port", "parent_snap"};
// "regen_IDs" has capitals in its second half. Comparison of string_view values is case-sensitive,
// so "regen_ids" would be an unrelated key.
constexpr K k_vm_import_area_process[] = {"item", "regen_IDs"};
constexpr K k_vm_snapshot_list[] = {"vm_id", "objective"};
// vms-rollback, vms-snapshot and vms-snapshot-remove hold identical pairs in three separate
// arrays. Keeping them apart lets one method gain a key without changing what the catalogue says
// about the other two.
constexpr K k_vms_rollback[] = {"vm_id", "snapshot_name"};
constexpr K k_vms_snapshot[] = {"vm_id", "snapshot_name"};
constexpr K k_vms_snapshot_remove[] = {"vm_id", "snapshot_name"};
constexpr K k_golden_images_list[] = {"objective"};
constexpr K k_vm_console[] = {"id", "type"};
constexpr K k_vm_get[] = {"id"};
// The number of entries is asked for with "lines" here, while edge-get-pfloggs uses "limit" next
// to the same ts_start and ts_finish keys.
constexpr K k_vm_history[] = {"vm_id", "lines", "ts_start", "ts_finish"};
// The tenant filter is "vdc" here, not "vdc_id" as in net-list and net-ippool-usage, although all
// three put objective first and the filter second.
constexpr K k_vm_list[] = {"objective", "vdc"};
// The machine comes first, so metric is at 1, interval at 2 and slice at 3. node-perfdata starts
// with metric at 0 and puts nodename at 1, after which interval and slice again fall at 2 and 3.
// The time bounds are called begin_time and end_time, not ts_start and ts_finish as in vm-history.
constexpr K k_vm_perfdata[] = {"vm_id", "metric", "interval", "slice", "begin_time", "end_time"};
constexpr K k_vdc_assign_network[] = {"vdc_id", "network_id"};
// Twelve keys: name and description, five quotas at 2 to 6 and five oversubscription rates at 7 to
// 11. The two groups do not run in the same order, so a rate can't be found by adding a fixed
// offset to its quota. For instance quota_ram_gb is 2 and its rate is 8, a distance of six,
// whereas quota_space_gb is 3 and its rate is 7, a distance of four. The cpu_ghz and cpu_cores
// pair is also reversed between the groups.
constexpr K k_vdc_create[] = {"name", "description", "quota_ram_gb", "quota_space_gb", "quota_cpu_ghz", "quota_cpu_cores", "quota_space_snapshots", "quota_oversubscription_rate_space_gb", "quota_oversubscription_rate_ram", "quota_oversubscription_rate_cpu_cores", "quota_oversubscription_rate_cpu_ghz", "quota_oversubscription_rate_space_snapshots"};
constexpr K k_vdc_deassign_network[] = {"vdc_id", "network_id"};
// The vdc itself is passed as "id" in vdc-delete, vdc-roles and vdc-set, but as "vdc_id" in
// methods that pair it with something else, such as vdc-assign-network.
constexpr K k_vdc_delete[] = {"id"};
constexpr K k_vdc_list[] = {"objective"};
constexpr K k_vdc_network_addr_limit[] = {"vdc_id", "network_id", "addr_limit"};
constexpr K k_vdc_roles[] = {"id"};
constexpr K k_vdc_set[] = {"id", "vdc_params"};
// A third spelling of the tenant key starts here: "vdc" is used by vdc-create-volume,
// vdc-storage-enable, vdc-storage-get and vdc-storage-iscsi-configure. The volume methods that
// list, delete, get, map and unmap go back to "vdc_id", so creating a volume and then reading it
// needs two different keys for the same tenant.
constexpr K k_vdc_create_volume[] = {"vdc", "name", "size_gb", "block_size"};
constexpr K k_vdc_list_volumes[] = {"vdc_id", "objective"};
constexpr K k_vdc_storage_enable[] = {"vdc", "name", "pool_guid"};
constexpr K k_vdc_storage_get[] = {"vdc"};
constexpr K k_vdc_storage_iscsi_configure[] = {"vdc", "auth_group_id"};
// The configure call just above takes "vdc" and this one takes "vdc_id". A set-then-get sequence
// must therefore rename the key between its two requests.
constexpr K k_vdc_storage_iscsi_get[] = {"vdc_id"};
constexpr K k_vdc_storage_list[] = {"objective"};
constexpr K k_vdc_volume_delete[] = {"vdc_id", "volume_id"};
constexpr K k_vdc_volume_get[] = {"vdc_id", "volume_id"};
// Mapping takes seven keys while vdc-volume-unmap takes only the first two, vdc_id and volume_id.
// The protocol and the group keys have no counterpart when the mapping is removed. Both
// initiator_group_id and new_initiator_group are listed; this array says that the keys exist, not
// how they combine.
constexpr K k_vdc_volume_map[] = {"vdc_id", "volume_id", "protocol", "lun_id", "portal_group_id", "initiator_group_id", "new_initiator_group"};
constexpr K k_vdc_volume_unmap[] = {"vdc_id", "volume_id"};
// The one list method with explicit paging by "page". The security event lists page by "limit" and
// "offset" instead, so a paging helper can't treat the two alike.
constexpr K k_cluster_list_volumes[] = {"objective", "filters", "page", "limit"};
// Each auth group method carries vdc_id, including delete, get and set, where the group's own id
// comes second as auth_group_id. Compare the initiator groups below, where only create and list
// name a vdc, and the portal groups, where no method does.
constexpr K k_iscsi_auth_group_create[] = {"vdc_id", "name", "secrets"};
constexpr K k_iscsi_auth_group_delete[] = {"vdc_id", "auth_group_id"};
constexpr K k_iscsi_auth_group_get[] = {"vdc_id", "auth_group_id"};
constexpr K k_iscsi_auth_group_list[] = {"vdc_id", "objective"};
constexpr K k_iscsi_auth_group_set[] = {"vdc_id", "auth_group_id", "name", "secrets"};
constexpr K k_iscsi_initiator_group_create[] = {"vdc_id", "name", "initiators", "networks"};
constexpr K k_iscsi_initiator_group_delete[] = {"id"};
constexpr K k_iscsi_initiator_group_get[] = {"id"};
constexpr K k_iscsi_initiator_group_list[] = {"vdc_id", "objective"};
// The keys equal those of the create call except that "id" replaces vdc_id at index 0. The indexes
// of name, initiators and networks are thus 1, 2 and 3 in both.
constexpr K k_iscsi_initiator_group_set[] = {"id", "name", "initiators", "networks"};
constexpr K k_iscsi_portal_group_create[] = {"name", "pool_guid", "portals"};
constexpr K k_iscsi_portal_group_delete[] = {"id"};
constexpr K k_iscsi_portal_group_get[] = {"id"};
constexpr K k_iscsi_portal_group_list[] = {"objective"};
constexpr K k_iscsi_target_set_auth[] = {"vdc_id", "auth_group_id"};
constexpr K k_net_ippool_add[] = {"network_id", "address"};
constexpr K k_net_ippool_delete[] = {"network_id", "address"};
constexpr K k_net_ippool_free[] = {"objective"};
// The network comes before objective here, whereas net-ippool-usage and net-list put objective
// first and the id second. Code that fills these by position has to follow each array separately.
constexpr K k_net_ippool_show[] = {"network_id", "objective"};
constexpr K k_net_ippool_usage[] = {"objective", "vdc_id"};
constexpr K k_net_list[] = {"objective", "vdc_id"};
// The second key is itself called "params", so the new values sit one level deeper than the
// request's own `params` object. vm-set and vdc-set have the same two-part shape but call the
// inner object vm_params and vdc_params. In the catalogue this method's row has an empty record
// name, the only row that does.
constexpr K k_net_set[] = {"id", "params"};
// Eleven keys. The IPv6 variants follow their IPv4 partners directly, cidr_v6 at 3 after cidr at 2
// and default_gw_v6 at 8 after default_gw at 7, but vlan_id at 4 and qinq_id at 10 are far apart.
constexpr K k_nets_create[] = {"type", "name", "cidr", "cidr_v6", "vlan_id", "mtu", "backend", "default_gw", "default_gw_v6", "ext_managed_ippool", "qinq_id"};
constexpr K k_nets_delete[] = {"id"};
// Eleven keys, of which the first three match edge-add-nat-rule. From there the lists drift:
// rule_direction at 3 exists only here, so rule_ifname is 4 instead of 3 and rule_proto 5 instead
// of 4. With rule_from_port at 7 also missing from the NAT list, rule_dst_host is 8 here and 6
// there.
constexpr K k_edge_add_fw_rule[] = {"edge_id", "rule_number", "rule_action", "rule_direction", "rule_ifname", "rule_proto", "rule_from_host", "rule_from_port", "rule_dst_host", "rule_dst_port", "rule_log"};
// The NAT list replaces the firewall's rule_direction, rule_from_port and rule_log with
// rule_nat_host at 8 and rule_nat_port at 9, which makes ten keys in all.
constexpr K k_edge_add_nat_rule[] = {"edge_id", "rule_number", "rule_action", "rule_ifname", "rule_proto", "rule_from_host", "rule_dst_host", "rule_dst_port", "rule_nat_host", "rule_nat_port"};
constexpr K k_edge_add_nic[] = {"edge_id", "network_id", "slot", "ratelimit_mbits", "ip_guard", "address", "mac", "address_v6", "skip_v4", "skip_v6"};
constexpr K k_edge_create[] = {"network_ports", "vdc_id"};
constexpr K k_edge_deploy_rules[] = {"edge_id"};
constexpr K k_edge_get[] = {"edge_id", "port_based"};
constexpr K k_edge_get_pfloggs[] = {"edge_id", "limit", "ts_start", "ts_finish"};
constexpr K k_edge_list[] = {"port_based"};
constexpr K k_edge_list_rules[] = {"edge_id"};
constexpr K k_edge_ratelimit[] = {"edge_id", "port_id", "ratelimit_mbits"};
constexpr K k_edge_remove[] = {"edge_id"};
// A rule is addressed by the pair of edge_id and rule_number, the same two keys that lead the
// matching add call. The NAT removal has an identical pair, so the method name alone tells the two
// kinds of rule apart.
constexpr K k_edge_remove_fw_rule[] = {"edge_id", "rule_number"};
constexpr K k_edge_remove_nat_rule[] = {"edge_id", "rule_number"};
constexpr K k_edge_remove_nic[] = {"edge_id", "port_id"};
constexpr K k_edge_restart[] = {"edge_id"};
constexpr K k_edge_start[] = {"edge_id"};
constexpr K k_edge_stop[] = {"edge_id"};
constexpr K k_node_config_get[] = {"class", "oid", "node_id"};
constexpr K k_node_config_set[] = {"class", "oid", "node_id"};
constexpr K k_node_cpu_cores[] = {"node_id"};
constexpr K k_node_hw_list[] = {"node_id"};
constexpr K k_node_inventory[] = {"node_id", "dev_type"};
// The node is selected by "nodename" at index 1, not by the "node_id" used by the surrounding node
// methods.
constexpr K k_node_perfdata[] = {"metric", "nodename", "interval", "slice"};
constexpr K k_node_software_inventory[] = {"node_id"};
constexpr K k_pd_info[] = {"node_id", "path"};
constexpr K k_pd_led[] = {"node_id", "enclosure_device", "device_index", "fault", "locate"};
constexpr K k_pd_pools_status[] = {"node_id"};
constexpr K k_pd_replace[] = {"node_id", "pool", "device", "new_device"};
constexpr K k_pd_spare[] = {"node_id", "path", "force"};
constexpr K k_pd_unspare[] = {"node_id", "path"};
// serial_number comes before path here, at 1 and 2. In pd-use path is at 1 and serial_number at 3,
// with blocksize between them. Both are strings in this table, so a swap would not be caught by
// the compiler.
constexpr K k_pd_unuse[] = {"node_id", "serial_number", "path"};
constexpr K k_pd_use[] = {"node_id", "path", "blocksize", "serial_number", "target"};
constexpr K k_portgroup_list[] = {"node_id"};
// The dataset is "name" when it is created but "dataset_name" in the receive, remove, send and
// snapshot-remove calls that follow.
constexpr K k_backup_dataset_create[] = {"name", "size_hint_bytes"};
constexpr K k_backup_dataset_receive[] = {"dataset_name", "timeout"};
constexpr K k_backup_dataset_remove[] = {"dataset_name"};
constexpr K k_backup_dataset_send[] = {"dataset_name", "current", "host", "port", "parent", "timeout"};
constexpr K k_backup_snapshot_remove[] = {"dataset_name", "snapshot"};
// "node_ID" ends in capitals here, in cluster-node-enable and in cluster-service-start, unlike the
// "node_id" of the node, disk and pool methods. The comparison is case-sensitive, so the two are
// different keys and must not be unified by a bulk rename.
constexpr K k_cluster_node_disable[] = {"node_ID"};
constexpr K k_cluster_node_enable[] = {"node_ID"};
constexpr K k_cluster_service_disable[] = {"service_name"};
constexpr K k_cluster_service_enable[] = {"service_name"};
constexpr K k_cluster_service_start[] = {"service_name", "node_ID"};
constexpr K k_cluster_service_stop[] = {"service_name"};
constexpr K k_filesystems_get[] = {"guid"};
constexpr K k_filesystems_set[] = {"guid"};
// The rows for pools-get and pools-list are the only two with a seventh value, the string
// "nodeId". It is spelled differently from the "node_id" listed here, so both forms need to
// survive when either method is edited.
constexpr K k_pools_get[] = {"node_id"};
constexpr K k_pools_list[] = {"node_id"};
constexpr K k_task[] = {"id"};
constexpr K k_golden_image_clones[] = {"id"};
constexpr K k_golden_image_remove[] = {"id", "confirmation"};
constexpr K k_os_image_import[] = {"library_id", "image_id", "pools", "sha256"};
constexpr K k_os_library_list[] = {"objective"};
// The library's own "id" sits at index 2, behind name and base_url, and not in front as in most
// set methods here. os-library-sync and os-image-import refer to a library as "library_id".
constexpr K k_os_library_set[] = {"name", "base_url", "id", "allow_insecure"};
constexpr K k_os_library_sync[] = {"library_id"};
constexpr K k_user_create[] = {"name", "fullname"};
constexpr K k_user_delete[] = {"id"};
constexpr K k_user_get[] = {"id"};
// Methods acting on the account itself, such as user-get, user-unlock and user-set-password, use
// "id". Those that attach something to the account, such as a remote, a vhost or a role, use
// "user_id".
constexpr K k_user_remote_add[] = {"user_id", "remote"};
constexpr K k_user_remote_delete[] = {"user_id", "remote"};
constexpr K k_user_remote_list[] = {"user_id"};
constexpr K k_user_set_password[] = {"id", "password"};
constexpr K k_user_unlock[] = {"id"};
constexpr K k_user_vhost_add[] = {"user_id", "vhost"};
constexpr K k_user_vhost_delete[] = {"user_id", "vhost"};
constexpr K k_user_vhost_list[] = {"user_id"};
constexpr K k_role_create[] = {"name", "privileges", "scope_ids"};
constexpr K k_role_delete[] = {"id"};
constexpr K k_role_get[] = {"id"};
constexpr K k_role_scopes[] = {"id"};
// Privileges are changed by difference: remove_privileges at 2 and add_privileges at 3 stand where
// role-create has one full "privileges" list at 1. The removal list comes first, which matters to
// anyone filling the two by position.
constexpr K k_role_set[] = {"id", "name", "remove_privileges", "add_privileges", "scope_ids"};
constexpr K k_user_role_assign[] = {"user_id", "role_id", "vdc_id"};
// The row for user-role-deassign names the record UserRoleAssignParams, so assign and deassign
// share one record while each keeps its own key array. The two arrays must stay equal in content
// and order, because both describe the fields of that one record.
constexpr K k_user_role_deassign[] = {"user_id", "role_id", "vdc_id"};
constexpr K k_user_roles[] = {"user_id", "q"};
constexpr K k_user_roles_v2[] = {"user_id"};
constexpr K k_auth_logout[] = {"all"};
// Eight keys: three for failed attempts and lockout at 0 to 2, then five for the password rules at
// 3 to 7. The matching get method takes no keys and so has {} in its row.
constexpr K k_auth_security_settings_set[] = {"max_failed_attempts", "failed_attempts_window_minutes", "lockout_duration_minutes", "password_min_length", "password_require_uppercase", "password_require_lowercase", "password_require_digits", "password_require_special"};
constexpr K k_security_event_acknowledge[] = {"event_ids"};
constexpr K k_security_event_archive_export[] = {"filename"};
constexpr K k_security_event_archive_settings_set[] = {"security_log_archive_target_size", "security_log_archive_path", "security_log_archive_enabled", "security_log_disk_alert_threshold"};
// The filters occupy 0 to 7 here and 1 to 8 in security-event-list, which starts with objective.
// The extra "format" at 8 makes up for that shift, so limit and offset are at 9 and 10 in both
// lists. Adding a filter to one list only would separate them.
constexpr K k_security_event_export[] = {"date_from", "date_to", "category", "severity", "user_id", "event_type", "result", "acknowledged", "format", "limit", "offset"};
constexpr K k_security_event_get[] = {"id"};
constexpr K k_security_event_list[] = {"objective", "date_from", "date_to", "category", "severity", "user_id", "event_type", "result", "acknowledged", "limit", "offset", "sort_order"};
constexpr K k_security_event_log_status[] = {"verification_id", "details"};
constexpr K k_security_event_notify_settings_set[] = {"enabled", "recipients", "min_severity"};
constexpr K k_security_event_types[] = {"objective"};

// The size is written by hand and must equal the number of rows. One row too many fails to
// compile, but one too few compiles and leaves an entry at the end that no row filled. Rows are
// grouped by area: Vm at 0 to 45, TenantStorageNetwork at 46 to 91, EdgeNodeCluster at 92 to 152
// and ImageUserRoleSecurity at 153 to 206. The area doesn't follow from the name's prefix:
// cluster-list-volumes is under TenantStorageNetwork, and golden-images-list is under Vm while
// golden-image-clones is not. The outer braces are the std::array, the inner ones its built-in
// array.
constexpr std::array<MethodEntry, 207> kCatalogue{{
    {"vm-check-configuration", "VmCheckConfigurationParams", k_vm_check_configuration, Common, Vm, "methods::vm::vm_check_configuration"},
    {"vm-profiles", "VmProfilesParams", {}, Common, Vm, "methods::vm::vm_profiles"},
    {"vms-clone", "VmsCloneParams", k_vms_clone, Common, Vm, "methods::vm::vms_clone"},
    {"vms-create", "VmsCreateParams", k_vms_create, Common, Vm, "methods::vm::vms_create"},
    {"vm-change-vdc", "VmChangeVdcParams", k_vm_change_vdc, Common, Vm, "methods::vm::vm_change_vdc"},
    {"vm-set", "VmSetParams", k_vm_set, Common, Vm, "methods::vm::vm_set"},
    {"vm-unlock", "VmUnlockParams", k_vm_unlock, Common, Vm, "methods::vm::vm_unlock"},
    {"vms-remove", "VmsRemoveParams", k_vms_remove, Common, Vm, "methods::vm::vms_remove"},
    {"vms-balloon", "VmsBalloonParams", k_vms_balloon, Common, Vm, "methods::vm::vms_balloon"},
    {"vms-cpu-priority", "VmsCpuPriorityParams", k_vms_cpu_priority, Common, Vm, "methods::vm::vms_cpu_priority"},
    {"vms-restart", "VmsRestartParams", k_vms_restart, Common, Vm, "methods::vm::vms_restart"},
    {"vms-resume", "VmsResumeParams", k_vms_resume, Common, Vm, "methods::vm::vms_resume"},
    {"vms-resume-pool", "VmsResumePoolParams", k_vms_resume_pool, Common, Vm, "methods::vm::vms_resume_pool"},
    {"vms-start", "VmsStartParams", k_vms_start, Common, Vm, "methods::vm::vms_start"},
    {"vms-stop", "VmsStopParams", k_vms_stop, Common, Vm, "methods::vm::vms_stop"},
    {"vms-suspend", "VmsSuspendParams", k_vms_suspend, Common, Vm, "methods::vm::vms_suspend"},
    {"vms-suspend-pool", "VmsSuspendPoolParams", k_vms_suspend_pool, Common, Vm, "methods::vm::vms_suspend_pool"},
    {"vms-vcpu-class", "VmsVcpuClassParams", k_vms_vcpu_class, Common, Vm, "methods::vm::vms_vcpu_class"},
    {"vm-migrate", "VmMigrateParams", k_vm_migrate, Common, Vm, "methods::vm::vm_migrate"},
    {"vm-migrate-status", "VmMigrateStatusParams", k_vm_migrate_status, Common, Vm, "methods::vm::vm_migrate_status"},
    {"vm-migration", "VmMigrationParams", k_vm_migration, Common, Vm, "methods::vm::vm_migration"},
    {"vm-disk-set-label", "VmDiskSetLabelParams", k_vm_disk_set_label, Common, Vm, "methods::vm::vm_disk_set_label"},
    {"vm-ratelimit-disk", "VmRatelimitDiskParams", k_vm_ratelimit_disk, Common, Vm, "methods::vm::vm_ratelimit_disk"},
    {"vm-ratelimit-nic", "VmRatelimitNicParams", k_vm_ratelimit_nic, Common, Vm, "methods::vm::vm_ratelimit_nic"},
    {"vm-remove-disk", "VmRemoveDiskParams", k_vm_remove_disk, Common, Vm, "methods::vm::vm_remove_disk"},
    {"vm-remove-nic", "VmRemoveNicParams", k_vm_remove_nic, Common, Vm, "methods::vm::vm_remove_nic"},
    {"vms-add-disk", "VmsAddDiskParams", k_vms_add_disk, Common, Vm, "methods::vm::vms_add_disk"},
    {"vms-add-nic", "VmsAddNicParams", k_vms_add_nic, Common, Vm, "methods::vm::vms_add_nic"},
    {"vms-disk-resize", "VmsDiskResizeParams", k_vms_disk_resize, Common, Vm, "methods::vm::vms_disk_resize"},
    {"vm-backup-restore", "VmBackupRestoreParams", k_vm_backup_restore, Common, Vm, "methods::vm::vm_backup_restore"},
    {"vm-backup-send", "VmBackupSendParams", k_vm_backup_send, Common, Vm, "methods::vm::vm_backup_send"},
    {"vm-import-area-list", "VmImportAreaListParams", {}, Common, Vm, "methods::vm::vm_import_area_list"},
    {"vm-import-area-process", "VmImportAreaProcessParams", k_vm_import_area_process, Common, Vm, "methods::vm::vm_import_area_process"},
    {"vm-snapshot-list", "VmSnapshotListParams", k_vm_snapshot_list, Common, Vm, "methods::vm::vm_snapshot_list"},
    {"vms-rollback", "VmsRollbackParams", k_vms_rollback, Common, Vm, "methods::vm::vms_rollback"},
    {"vms-snapshot", "VmsSnapshotParams", k_vms_snapshot, Common, Vm, "methods::vm::vms_snapshot"},
    {"vms-snapshot-remove", "VmsSnapshotRemoveParams", k_vms_snapshot_remove, Common, Vm, "methods::vm::vms_snapshot_remove"},
    {"golden-images-list", "GoldenImagesListParams", k_golden_images_list, Common, Vm, "methods::vm::golden_images_list"},
    {"vm-boot_media-list", "VmBootMediaListParams", {}, Common, Vm, "methods::vm::vm_boot_media_list"},
    {"vm-console", "VmConsoleParams", k_vm_console, Common, Vm, "methods::vm::vm_console"},
    {"vm-get", "VmGetParams", k_vm_get, Common, Vm, "methods::vm::vm_get"},
    {"vm-history", "VmHistoryParams", k_vm_history, Common, Vm, "methods::vm::vm_history"},
    {"vm-inventory", "VmInventoryParams", {}, Common, Vm, "methods::vm::vm_inventory"},
    {"vm-list", "VmListParams", k_vm_list, Common, Vm, "methods::vm::vm_list"},
    {"vm-perfdata", "VmPerfdataParams", k_vm_perfdata, Common, Vm, "methods::vm::vm_perfdata"},
    {"vm-statuses", "VmStatusesParams", {}, Common, Vm, "methods::vm::vm_statuses"},
    {"vdc-assign-network", "VdcAssignNetworkParams", k_vdc_assign_network, Required, TenantStorageNetwork, "methods::vdc::vdc_assign_network"},
    {"vdc-create", "VdcCreateParams", k_vdc_create, Required, TenantStorageNetwork, "methods::vdc::vdc_create"},
    {"vdc-deassign-network", "VdcDeassignNetworkParams", k_vdc_deassign_network, Required, TenantStorageNetwork, "methods::vdc::vdc_deassign_network"},
    {"vdc-delete", "VdcDeleteParams", k_vdc_delete, Required, TenantStorageNetwork, "methods::vdc::vdc_delete"},
    {"vdc-list", "VdcListParams", k_vdc_list, Common, TenantStorageNetwork, "methods::vdc::vdc_list"},
    {"vdc-network-addr-limit", "VdcNetworkAddrLimitParams", k_vdc_network_addr_limit, Object, TenantStorageNetwork, "methods::vdc::vdc_network_addr_limit"},
    {"vdc-networks", "VdcNetworksParams", {}, Common, TenantStorageNetwork, "methods::vdc::vdc_networks"},
    {"vdc-roles", "VdcRolesParams", k_vdc_roles, Common, TenantStorageNetwork, "methods::vdc::vdc_roles"},
    {"vdc-set", "VdcSetParams", k_vdc_set, Required, TenantStorageNetwork, "methods::vdc::vdc_set"},
    {"vdc-create-volume", "VdcCreateVolumeParams", k_vdc_create_volume, Common, TenantStorageNetwork, "methods::vdc::vdc_create_volume"},
    {"vdc-list-volumes", "VdcListVolumesParams", k_vdc_list_volumes, Common, TenantStorageNetwork, "methods::vdc::vdc_list_volumes"},
    {"vdc-storage-enable", "VdcStorageEnableParams", k_vdc_storage_enable, Common, TenantStorageNetwork, "methods::vdc::vdc_storage_enable"},
    {"vdc-storage-get", "VdcStorageGetParams", k_vdc_storage_get, Common, TenantStorageNetwork, "methods::vdc::vdc_storage_get"},
    {"vdc-storage-iscsi-configure", "VdcStorageIscsiConfigureParams", k_vdc_storage_iscsi_configure, Common, TenantStorageNetwork, "methods::vdc::vdc_storage_iscsi_configure"},
    {"vdc-storage-iscsi-get", "VdcStorageIscsiGetParams", k_vdc_storage_iscsi_get, Common, TenantStorageNetwork, "methods::vdc::vdc_storage_iscsi_get"},
    {"vdc-storage-list", "VdcStorageListParams", k_vdc_storage_list, Common, TenantStorageNetwork, "methods::vdc::vdc_storage_list"},
    {"vdc-volume-delete", "VdcVolumeDeleteParams", k_vdc_volume_delete, Common, TenantStorageNetwork, "methods::vdc::vdc_volume_delete"},
    {"vdc-volume-get", "VdcVolumeGetParams", k_vdc_volume_get, Common, TenantStorageNetwork, "methods::vdc::vdc_volume_get"},
    {"vdc-volume-map", "VdcVolumeMapParams", k_vdc_volume_map, Common, TenantStorageNetwork, "methods::vdc::vdc_volume_map"},
    {"vdc-volume-unmap", "VdcVolumeUnmapParams", k_vdc_volume_unmap, Common, TenantStorageNetwork, "methods::vdc::vdc_volume_unmap"},
    {"cluster-list-volumes", "ClusterListVolumesParams", k_cluster_list_volumes, Common, TenantStorageNetwork, "methods::unified_storage::cluster_list_volumes"},
    {"cluster-storage-overview", "ClusterStorageOverviewParams", {}, Common, TenantStorageNetwork, "methods::unified_storage::cluster_storage_overview"},
    {"iscsi-auth-group-create", "IscsiAuthGroupCreateParams", k_iscsi_auth_group_create, Common, TenantStorageNetwork, "methods::unified_storage::iscsi_auth_group_create"},
    {"iscsi-auth-group-delete", "IscsiAuthGroupDeleteParams", k_iscsi_auth_group_delete, Common, TenantStorageNetwork, "methods::unified_storage::iscsi_auth_group_delete"},
    {"iscsi-auth-group-get", "IscsiAuthGroupGetParams", k_iscsi_auth_group_get, Common, TenantStorageNetwork, "methods::unified_storage::iscsi_auth_group_get"},
    {"iscsi-auth-group-list", "IscsiAuthGroupListParams", k_iscsi_auth_group_list, Common, TenantStorageNetwork, "methods::unified_storage::iscsi_auth_group_list"},
    {"iscsi-auth-group-set", "IscsiAuthGroupSetParams", k_iscsi_auth_group_set, Common, TenantStorageNetwork, "methods::unified_storage::iscsi_auth_group_set"},
    {"iscsi-initiator-group-create", "IscsiInitiatorGroupCreateParams", k_iscsi_initiator_group_create, Common, TenantStorageNetwork, "methods::unified_storage::iscsi_initiator_group_create"},
    {"iscsi-initiator-group-delete", "IscsiInitiatorGroupDeleteParams", k_iscsi_initiator_group_delete, Common, TenantStorageNetwork, "methods::unified_storage::iscsi_initiator_group_delete"},
    {"iscsi-initiator-group-get", "IscsiInitiatorGroupGetParams", k_iscsi_initiator_group_get, Common, TenantStorageNetwork, "methods::unified_storage::iscsi_initiator_group_get"},
    {"iscsi-initiator-group-list", "IscsiInitiatorGroupListParams", k_iscsi_initiator_group_list, Common, TenantStorageNetwork, "methods::unified_storage::iscsi_initiator_group_list"},
    {"iscsi-initiator-group-set", "IscsiInitiatorGroupSetParams", k_iscsi_initiator_group_set, Common, TenantStorageNetwork, "methods::unified_storage::iscsi_initiator_group_set"},
    {"iscsi-portal-group-create", "IscsiPortalGroupCreateParams", k_iscsi_portal_group_create, Common, TenantStorageNetwork, "methods::unified_storage::iscsi_portal_group_create"},
    {"iscsi-portal-group-delete", "IscsiPortalGroupDeleteParams", k_iscsi_portal_group_delete, Common, TenantStorageNetwork, "methods::unified_storage::iscsi_portal_group_delete"},
    {"iscsi-portal-group-get", "IscsiPortalGroupGetParams", k_iscsi_portal_group_get, Common, TenantStorageNetwork, "methods::unified_storage::iscsi_portal_group_get"},
    {"iscsi-portal-group-list", "IscsiPortalGroupListParams", k_iscsi_portal_group_list, Common, TenantStorageNetwork, "methods::unified_storage::iscsi_portal_group_list"},
    {"iscsi-target-set-auth", "IscsiTargetSetAuthParams", k_iscsi_target_set_auth, Common, TenantStorageNetwork, "methods::unified_storage::iscsi_target_set_auth"},
    {"net-ippool-add", "NetIppoolAddParams", k_net_ippool_add, Object, TenantStorageNetwork, "methods::network::net_ippool_add"},
    {"net-ippool-delete", "NetIppoolDeleteParams", k_net_ippool_delete, Object, TenantStorageNetwork, "methods::network::net_ippool_delete"},
    {"net-ippool-free", "NetIppoolFreeParams", k_net_ippool_free, Common, TenantStorageNetwork, "methods::network::net_ippool_free"},
    {"net-ippool-show", "NetIppoolShowParams", k_net_ippool_show, Object, TenantStorageNetwork, "methods::network::net_ippool_show"},
    {"net-ippool-usage", "NetIppoolUsageParams", k_net_ippool_usage, ObjectOrNone, TenantStorageNetwork, "methods::network::net_ippool_usage"},
    {"net-list", "NetListParams", k_net_list, ObjectOrNone, TenantStorageNetwork, "methods::network::net_list"},
    {"net-set", "", k_net_set, Required, TenantStorageNetwork, "methods::network::net_set"},
    {"nets-create", "NetsCreateParams", k_nets_create, Common, TenantStorageNetwork, "methods::network::nets_create"},
    {"nets-delete", "NetsDeleteParams", k_nets_delete, Common, TenantStorageNetwork, "methods::network::nets_delete"},
    {"edge-add-fw-rule", "EdgeAddFwRuleParams", k_edge_add_fw_rule, Common, EdgeNodeCluster, "methods::edge::edge_add_fw_rule"},
    {"edge-add-nat-rule", "EdgeAddNatRuleParams", k_edge_add_nat_rule, Common, EdgeNodeCluster, "methods::edge::edge_add_nat_rule"},
    {"edge-add-nic", "EdgeAddNicParams", k_edge_add_nic, Common, EdgeNodeCluster, "methods::edge::edge_add_nic"},
    {"edge-create", "EdgeCreateParams", k_edge_create, Common, EdgeNodeCluster, "methods::edge::edge_create"},
    {"edge-deploy-rules", "EdgeDeployRulesParams", k_edge_deploy_rules, Common, EdgeNodeCluster, "methods::edge::edge_deploy_rules"},
    {"edge-get", "EdgeGetParams", k_edge_get, Common, EdgeNodeCluster, "methods::edge::edge_get"},
    {"edge-get-pfloggs", "EdgeGetPfloggsParams", k_edge_get_pfloggs, Common, EdgeNodeCluster, "methods::edge::edge_get_pfloggs"},
    {"edge-list", "EdgeListParams", k_edge_list, Common, EdgeNodeCluster, "methods::edge::edge_list"},
    {"edge-list-rules", "EdgeListRulesParams", k_edge_list_rules, Common, EdgeNodeCluster, "methods::edge::edge_list_rules"},
    {"edge-ratelimit", "EdgeRatelimitParams", k_edge_ratelimit, Common, EdgeNodeCluster, "methods::edge::edge_ratelimit"},
    {"edge-remove", "EdgeRemoveParams", k_edge_remove, Common, EdgeNodeCluster, "methods::edge::edge_remove"},
    {"edge-remove-fw-rule", "EdgeRemoveFwRuleParams", k_edge_remove_fw_rule, Common, EdgeNodeCluster, "methods::edge::edge_remove_fw_rule"},
    {"edge-remove-nat-rule", "EdgeRemoveNatRuleParams", k_edge_remove_nat_rule, Common, EdgeNodeCluster, "methods::edge::edge_remove_nat_rule"},
    {"edge-remove-nic", "EdgeRemoveNicParams", k_edge_remove_nic, Common, EdgeNodeCluster, "methods::edge::edge_remove_nic"},
    {"edge-restart", "EdgeRestartParams", k_edge_restart, Common, EdgeNodeCluster, "methods::edge::edge_restart"},
    {"edge-start", "EdgeStartParams", k_edge_start, Common, EdgeNodeCluster, "methods::edge::edge_start"},
    {"edge-stop", "EdgeStopParams", k_edge_stop, Common, EdgeNodeCluster, "methods::edge::edge_stop"},
    {"host-inventory", "HostInventoryParams", {}, Common, EdgeNodeCluster, "methods::node::host_inventory"},
    {"node-config-get", "NodeConfigGetParams", k_node_config_get, Common, EdgeNodeCluster, "methods::node::node_config_get"},
    {"node-config-map", "NodeConfigMapParams", {}, Common, EdgeNodeCluster, "methods::node::node_config_map"},
    {"node-config-set", "NodeConfigSetParams", k_node_config_set, Common, EdgeNodeCluster, "methods::node::node_config_set"},
    {"node-cpu-cores", "NodeCpuCoresParams", k_node_cpu_cores, Common, EdgeNodeCluster, "methods::node::node_cpu_cores"},
    {"node-hw-list", "NodeHwListParams", k_node_hw_list, Common, EdgeNodeCluster, "methods::node::node_hw_list"},
    {"node-inventory", "NodeInventoryParams", k_node_inventory, Common, EdgeNodeCluster, "methods::node::node_inventory"},
    {"node-list", "NodeListParams", {}, Common, EdgeNodeCluster, "methods::node::node_list"},
    {"node-perfdata", "NodePerfdataParams", k_node_perfdata, Common, EdgeNodeCluster, "methods::node::node_perfdata"},
    {"node-software", "NodeSoftwareParams", {}, Common, EdgeNodeCluster, "methods::node::node_software"},
    {"node-software-inventory", "NodeSoftwareInventoryParams", k_node_software_inventory, Common, EdgeNodeCluster, "methods::node::node_software_inventory"},
    {"pd-info", "PdInfoParams", k_pd_info, Common, EdgeNodeCluster, "methods::node::pd_info"},
    {"pd-led", "PdLedParams", k_pd_led, Common, EdgeNodeCluster, "methods::node::pd_led"},
    {"pd-list", "PdListParams", {}, Common, EdgeNodeCluster, "methods::node::pd_list"},
    {"pd-pools-status", "PdPoolsStatusParams", k_pd_pools_status, Common, EdgeNodeCluster, "methods::node::pd_pools_status"},
    {"pd-replace", "PdReplaceParams", k_pd_replace, Common, EdgeNodeCluster, "methods::node::pd_replace"},
    {"pd-spare", "PdSpareParams", k_pd_spare, Common, EdgeNodeCluster, "methods::node::pd_spare"},
    {"pd-status-map", "PdStatusMapParams", {}, Common, EdgeNodeCluster, "methods::node::pd_status_map"},
    {"pd-unspare", "PdUnspareParams", k_pd_unspare, Common, EdgeNodeCluster, "methods::node::pd_unspare"},
    {"pd-unuse", "PdUnuseParams", k_pd_unuse, Common, EdgeNodeCluster, "methods::node::pd_unuse"},
    {"pd-use", "PdUseParams", k_pd_use, Common, EdgeNodeCluster, "methods::node::pd_use"},
    {"portgroup-list", "PortgroupListParams", k_portgroup_list, Common, EdgeNodeCluster, "methods::node::portgroup_list"},
    {"backup-dataset-create", "BackupDatasetCreateParams", k_backup_dataset_create, Common, EdgeNodeCluster, "methods::backup::dataset_create"},
    {"backup-dataset-receive", "BackupDatasetReceiveParams", k_backup_dataset_receive, Common, EdgeNodeCluster, "methods::backup::dataset_receive"},
    {"backup-dataset-remove", "BackupDatasetRemoveParams", k_backup_dataset_remove, Common, EdgeNodeCluster, "methods::backup::dataset_remove"},
    {"backup-dataset-send", "BackupDatasetSendParams", k_backup_dataset_send, Common, EdgeNodeCluster, "methods::backup::dataset_send"},
    {"backup-snapshot-remove", "BackupSnapshotRemoveParams", k_backup_snapshot_remove, Common, EdgeNodeCluster, "methods::backup::snapshot_remove"},
    {"cluster-node-disable", "ClusterNodeDisableParams", k_cluster_node_disable, Common, EdgeNodeCluster, "methods::cluster::cluster_node_disable"},
    {"cluster-node-enable", "ClusterNodeEnableParams", k_cluster_node_enable, Common, EdgeNodeCluster, "methods::cluster::cluster_node_enable"},
    {"cluster-overview", "ClusterOverviewParams", {}, Common, EdgeNodeCluster, "methods::cluster::cluster_overview"},
    {"cluster-service-disable", "ClusterServiceDisableParams", k_cluster_service_disable, Common, EdgeNodeCluster, "methods::cluster::cluster_service_disable"},
    {"cluster-service-enable", "ClusterServiceEnableParams", k_cluster_service_enable, Common, EdgeNodeCluster, "methods::cluster::cluster_service_enable"},
    {"cluster-service-start", "ClusterServiceStartParams", k_cluster_service_start, Common, EdgeNodeCluster, "methods::cluster::cluster_service_start"},
    {"cluster-service-stop", "ClusterServiceStopParams", k_cluster_service_stop, Common, EdgeNodeCluster, "methods::cluster::cluster_service_stop"},
    {"cluster-totals", "ClusterTotalsParams", {}, Common, EdgeNodeCluster, "methods::cluster::cluster_totals"},
    {"filesystems-get", "FilesystemsGetParams", k_filesystems_get, Common, EdgeNodeCluster, "methods::storage::filesystems_get"},
    {"filesystems-set", "FilesystemsSetParams", k_filesystems_set, Common, EdgeNodeCluster, "methods::storage::filesystems_set"},
    {"get-statusmap", "GetStatusmapParams", {}, Common, EdgeNodeCluster, "methods::cluster::get_statusmap"},
    {"pool-map", "PoolMapParams", {}, Common, EdgeNodeCluster, "methods::storage::pool_map"},
    {"pool-map-by-guid", "PoolMapByGuidParams", {}, Common, EdgeNodeCluster, "methods::storage::pool_map_by_guid"},
    {"pools-get", "PoolsGetParams", k_pools_get, Common, EdgeNodeCluster, "methods::storage::pools_get", "nodeId"},
    {"pools-list", "PoolsListParams", k_pools_list, Common, EdgeNodeCluster, "methods::storage::pools_list", "nodeId"},
    {"snapshot-list", "SnapshotListParams", {}, Common, EdgeNodeCluster, "methods::misc::snapshot_list"},
    {"task", "TaskParams", k_task, Common, EdgeNodeCluster, "methods::misc::task"},
    {"golden-image-clones", "GoldenImageClonesParams", k_golden_image_clones, Common, ImageUserRoleSecurity, "methods::os_image::golden_image_clones"},
    {"golden-image-remove", "GoldenImageRemoveParams", k_golden_image_remove, Common, ImageUserRoleSecurity, "methods::os_image::golden_image_remove"},
    {"os-image-import", "OsImageImportParams", k_os_image_import, Common, ImageUserRoleSecurity, "methods::os_image::os_image_import"},
    {"os-library-list", "OsLibraryListParams", k_os_library_list, Common, ImageUserRoleSecurity, "methods::os_library::os_library_list"},
    {"os-library-set", "OsLibrarySetParams", k_os_library_set, Common, ImageUserRoleSecurity, "methods::os_library::os_library_set"},
    {"os-library-sync", "OsLibrarySyncParams", k_os_library_sync, Common, ImageUserRoleSecurity, "methods::os_library::os_library_sync"},
    {"user-create", "UserCreateParams", k_user_create, Common, ImageUserRoleSecurity, "methods::user::user_create"},
    {"user-delete", "UserDeleteParams", k_user_delete, Common, ImageUserRoleSecurity, "methods::user::user_delete"},
    {"user-get", "UserGetParams", k_user_get, HandRead, ImageUserRoleSecurity, "methods::user::user_get"},
    {"user-list", "UserListParams", {}, Common, ImageUserRoleSecurity, "methods::user::user_list"},
    {"user-params-get", "UserParamsGetParams", {}, Common, ImageUserRoleSecurity, "methods::user::user_params_get"},
    {"user-params-set", "UserParamsSetParams", {}, RefuseAbsent, ImageUserRoleSecurity, "methods::user::user_params_set"},
    {"user-remote-add", "UserRemoteAddParams", k_user_remote_add, Common, ImageUserRoleSecurity, "methods::user::user_remote_add"},
    {"user-remote-delete", "UserRemoteDeleteParams", k_user_remote_delete, Common, ImageUserRoleSecurity, "methods::user::user_remote_delete"},
    {"user-remote-list", "UserRemoteListParams", k_user_remote_list, HandRead, ImageUserRoleSecurity, "methods::user::user_remote_list"},
    {"user-set-password", "UserSetPasswordParams", k_user_set_password, Common, ImageUserRoleSecurity, "methods::user::user_set_password"},
    {"user-unlock", "UserUnlockParams", k_user_unlock, Common, ImageUserRoleSecurity, "methods::user::user_unlock"},
    {"user-vhost-add", "UserVhostAddParams", k_user_vhost_add, Common, ImageUserRoleSecurity, "methods::user::user_vhost_add"},
    {"user-vhost-delete", "UserVhostDeleteParams", k_user_vhost_delete, Common, ImageUserRoleSecurity, "methods::user::user_vhost_delete"},
    {"user-vhost-list", "UserVhostListParams", k_user_vhost_list, HandRead, ImageUserRoleSecurity, "methods::user::user_vhost_list"},
    {"privilege-categories", "PrivilegeCategoriesParams", {}, Common, ImageUserRoleSecurity, "methods::user::privilege_categories"},
    {"privilege-list", "PrivilegeListParams", {}, Common, ImageUserRoleSecurity, "methods::user::privilege_list"},
    {"privilege-scopes", "PrivilegeScopesParams", {}, Common, ImageUserRoleSecurity, "methods::user::privilege_scopes"},
    {"role-create", "RoleCreateParams", k_role_create, Common, ImageUserRoleSecurity, "methods::user::role_create"},
    {"role-delete", "RoleDeleteParams", k_role_delete, Common, ImageUserRoleSecurity, "methods::user::role_delete"},
    {"role-get", "RoleGetParams", k_role_get, Common, ImageUserRoleSecurity, "methods::user::role_get"},
    {"role-list", "RoleListParams", {}, Common, ImageUserRoleSecurity, "methods::user::role_list"},
    {"role-privilege-list", "RolePrivilegeListParams", {}, Common, ImageUserRoleSecurity, "methods::user::role_privilege_list"},
    {"role-scopes", "RoleScopesParams", k_role_scopes, Common, ImageUserRoleSecurity, "methods::user::role_scopes"},
    {"role-set", "RoleSetParams", k_role_set, Common, ImageUserRoleSecurity, "methods::user::role_set"},
    {"user-role", "UserRoleParams", {}, Common, ImageUserRoleSecurity, "methods::user::user_role"},
    {"user-role-assign", "UserRoleAssignParams", k_user_role_assign, HandRead, ImageUserRoleSecurity, "methods::user::user_role_assign"},
    {"user-role-deassign", "UserRoleAssignParams", k_user_role_deassign, HandRead, ImageUserRoleSecurity, "methods::user::user_role_deassign"},
    {"user-roles", "UserRolesParams", k_user_roles, HandRead, ImageUserRoleSecurity, "methods::user::user_roles"},
    {"user-roles-map", "UserRolesMapParams", {}, Common, ImageUserRoleSecurity, "methods::user::user_roles_map"},
    {"user-roles-v2", "UserRolesV2Params", k_user_roles_v2, HandRead, ImageUserRoleSecurity, "methods::user::user_roles_v2"},
    {"auth-logout", "AuthLogoutParams", k_auth_logout, Common, ImageUserRoleSecurity, "methods::auth::auth_logout"},
    {"auth-security-settings-get", "AuthSecuritySettingsGetParams", {}, Common, ImageUserRoleSecurity, "methods::auth_security_settings::auth_security_settings_get"},
    {"auth-security-settings-set", "AuthSecuritySettingsSetParams", k_auth_security_settings_set, Common, ImageUserRoleSecurity, "methods::auth_security_settings::auth_security_settings_set"},
    {"security-event-acknowledge", "SecurityEventAcknowledgeParams", k_security_event_acknowledge, Common, ImageUserRoleSecurity, "methods::security::security_event_acknowledge"},
    {"security-event-archive-export", "SecurityEventArchiveExportParams", k_security_event_archive_export, Common, ImageUserRoleSecurity, "methods::security::security_event_archive_export"},
    {"security-event-archive-list", "SecurityEventArchiveListParams", {}, Common, ImageUserRoleSecurity, "methods::security::security_event_archive_list"},
    {"security-event-archive-settings-get", "SecurityEventArchiveSettingsGetParams", {}, Common, ImageUserRoleSecurity, "methods::security::security_event_archive_settings_get"},
    {"security-event-archive-settings-set", "SecurityEventArchiveSettingsSetParams", k_security_event_archive_settings_set, Common, ImageUserRoleSecurity, "methods::security::security_event_archive_settings_set"},
    {"security-event-critical-count", "SecurityEventCriticalCountParams", {}, Common, ImageUserRoleSecurity, "methods::security::security_event_critical_count"},
    {"security-event-export", "SecurityEventExportParams", k_security_event_export, Common, ImageUserRoleSecurity, "methods::security::security_event_export"},
    {"security-event-get", "SecurityEventGetParams", k_security_event_get, Common, ImageUserRoleSecurity, "methods::security::security_event_get"},
    {"security-event-list", "SecurityEventListParams", k_security_event_list, Common, ImageUserRoleSecurity, "methods::security::security_event_list"},
    {"security-event-log-status", "SecurityEventLogStatusParams", k_security_event_log_status, Common, ImageUserRoleSecurity, "methods::security::security_event_log_status"},
    {"security-event-log-verify", "SecurityEventLogVerifyParams", {}, Common, ImageUserRoleSecurity, "methods::security::security_event_log_verify"},
    {"security-event-notify-settings-get", "SecurityEventNotifySettingsGetParams", {}, Common, ImageUserRoleSecurity, "methods::security::security_event_notify_settings_get"},
    {"security-event-notify-settings-set", "SecurityEventNotifySettingsSetParams", k_security_event_notify_settings_set, Common, ImageUserRoleSecurity, "methods::security::security_event_notify_settings_set"},
    {"security-event-types", "SecurityEventTypesParams", k_security_event_types, Common, ImageUserRoleSecurity, "methods::security::security_event_types"},
    {"security-verification-statuses", "SecurityVerificationStatusesParams", {}, Common, ImageUserRoleSecurity, "methods::security::security_verification_statuses"},
}};

}  // namespace

// Returns a view of the whole table without copying it; the span's length is 207, taken from the
// array's type. The table is a constexpr object with static storage, so it is initialised at
// compile time, and the span stays valid for the whole run, even when taken while other static
// objects are still being set up. Iteration follows the row order above.
std::span<const MethodEntry> method_catalogue() noexcept { return kCatalogue; }

}  // namespace nivaro_test

namespace nivaro_test {

// Looks up one method by its exact wire name. The result points into the table itself, so the
// caller must not free it and may keep it for as long as the program runs, and two lookups of the
// same name give the same address. The argument is only read during the call. kCatalogue is
// visible here because its unnamed namespace belongs to the same source file.
const MethodEntry* find_catalogued(std::string_view name) noexcept {
  // A plain scan from the first row. The rows are grouped by area and not sorted by name, so a
  // binary search would give wrong answers. If a name were ever listed twice, the earlier row
  // would win and the later one could not be reached through this function.
  for (const MethodEntry& e : kCatalogue) {
    // The lengths are compared first, so characters are looked at only when they agree. For
    // "vm-set", six characters long, the first five rows have lengths 22, 11, 9, 10 and 13 and are
    // passed over; the sixth matches and its address is returned. The loop variable has to be a
    // reference: with a copy, the returned address would dangle.
    if (e.name.size() == name.size() && e.name == name) return &e;
  }
  // Reached for an unknown name, and also for an empty one, since no row has an empty name. Near
  // misses end here too: "vm-boot_media-list" is found, but "vm-boot-media-list" and "VM-set" are
  // not. Callers must test for null before reading the entry.
  return nullptr;
}

// Turns a key of the vm-migrate request into its position in k_vm_migrate. For example
// "target_pool_id" gives 3 and "switchover_ms" gives 5. The first key, "vm_id", gives an optional
// that holds 0, so callers must check whether there is a value and not whether the value is
// non-zero.
std::optional<std::size_t> match_vm_migrate_key(std::string_view key) noexcept {
  // The bound comes from the array's own type, six at present, so a key added to k_vm_migrate is
  // covered without touching the loop.
  for (std::size_t i = 0; i < std::size(k_vm_migrate); ++i) {
    // The whole key must match, including case: "target_node" is only a prefix of the key at 2 and
    // is not accepted. The keys are all different, so at most one index can match and stopping at
    // the first loses nothing.
    if (k_vm_migrate[i] == key) return i;
  }
  // An unlisted or empty key gives an empty optional. No index is set aside to mean "not found",
  // so each number returned can be used directly to subscript the key array.
  return std::nullopt;
}

}  // namespace nivaro_test
