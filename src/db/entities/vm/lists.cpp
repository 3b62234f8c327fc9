/*
 * Reads the network ports and disks of one VM, for both kinds in a plain and an internal variant;
 * the internal ones add what is needed to reach the resource, such as switch name, MTU or the
 * pool's NVMe-oF address. Every fetch runs one constant statement with the VM id as $1 and copies
 * the rows, sorted by slot, into structs. An unknown VM and a VM without ports or disks both give
 * an empty list, not an error. The plain disk statement also exists as a builder function, and the
 * two texts have to change together.
 */
#include "db/entities/vm/lists.hpp"

#include <string_view>

#include "db/entities/vm/model.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

// The left join yields one row per allocated address and GROUP BY folds them back into one row per
// port: a port with one IPv4 and two IPv6 addresses joins to three rows and comes out as one, with
// the IPv6 pair comma-separated in address_v6. A CASE without ELSE gives NULL, which both
// aggregates skip, so a port with no address of a family has NULL there. With several IPv4
// addresses max keeps a single one, compared as text. For a /24 network net_mask is 24 and
// ci_netmask is 255.255.255.0.
constexpr std::string_view kFetchVmV4Ports = R"sql(SELECT
    p.id AS port_id,
    p.network_id,
    p.ratelimit_mbits,
    max(CASE WHEN family(i.address) = 4 THEN host(i.address) END) AS address,
    p.port_mac::text AS port_mac,
    p.ip_guard,
    p.mac_guard,
    a.slot,
    host(ni.default_gw) AS gw,
    masklen(ni.net_cidr) AS net_mask,
    host(netmask(ni.net_cidr)) AS ci_netmask,
    ni.net_cidr::text AS net_cidr,
    string_agg(CASE WHEN family(i.address) = 6 THEN host(i.address) END, ',' ORDER BY host(i.address)) AS address_v6
FROM
    network.vale_port p
    JOIN vm.vale_port_assignment a ON a.port_id = p.id
    JOIN vm.machine m ON a.machine_id = m.id
    JOIN network.network_instance ni ON p.network_id = ni.id
    LEFT JOIN network.ippool_port_allocations i ON i.port = p.id
WHERE
    m.id = $1 AND (NOT p.on_hold)
GROUP BY p.id, p.network_id, p.ratelimit_mbits, p.port_mac, p.ip_guard, p.mac_guard,
         a.slot, ni.default_gw, ni.net_cidr
ORDER BY a.slot ASC)sql";

Result<std::vector<VmV4PortRow>, DbError> fetch_vm_v4_ports(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::vector<VmV4PortRow>, DbError> {
    auto rows = tx.query(kFetchVmV4Ports, vm_id);
    if (!rows) return unexpected(rows.error());
    std::vector<VmV4PortRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
      // Columns are fetched by name but placed by position, so this order must follow the
      // declaration of VmV4PortRow. Neighbours of the same type, such as ci_netmask and net_cidr,
      // would still compile if swapped.
      out.push_back(VmV4PortRow{
          r.get<std::int32_t>("port_id"), r.get<std::int32_t>("network_id"),
          r.get<std::optional<std::int32_t>>("ratelimit_mbits"), r.get<std::optional<std::string>>("address"),
          r.get<std::optional<std::string>>("port_mac"), r.get<std::optional<bool>>("ip_guard"),
          r.get<std::optional<bool>>("mac_guard"), r.get<std::optional<std::int32_t>>("slot"),
          r.get<std::optional<std::string>>("gw"), r.get<std::optional<std::int32_t>>("net_mask"),
          r.get<std::optional<std::string>>("ci_netmask"), r.get<std::optional<std::string>>("net_cidr"),
          r.get<std::optional<std::string>>("address_v6")});
    }
    return out;
  });
}

// Folds addresses as the plain port query does and adds the switch name. The CASE order matters:
// network type 4 is tested first and gets a vmbridge_ name whatever its backend, so type 4, id 12,
// backend 1 gives vmbridge_4_12. For other types the backend decides: type 2, id 12 gives
// vale_2_12 with backend 1 and vmbridge_2_12 with backend 2. A NULL or other backend falls to the
// vale_ form. A new plain column here must also be added to GROUP BY.
constexpr std::string_view kFetchVmNetworkPortsInternal = R"sql(SELECT
    p.id AS port_id,
    p.network_id,
    p.ratelimit_mbits,
    max(CASE WHEN family(i.address) = 4 THEN host(i.address) END) AS address,
    p.port_mac::text AS port_mac,
    p.ip_guard,
    p.mac_guard,
    a.slot,
    ni.backend,
    ni.mtu,
    CASE
        WHEN ni.network_type_id = 4 THEN 'vmbridge_' || ni.network_type_id || '_' || ni.id
        WHEN ni.backend = 1 THEN 'vale_' || ni.network_type_id || '_' || ni.id
        WHEN ni.backend = 2 THEN 'vmbridge_' || ni.network_type_id || '_' || ni.id
        ELSE 'vale_' || ni.network_type_id || '_' || ni.id
    END AS vale_switch_name,
    host(ni.default_gw) AS gw,
    masklen(ni.net_cidr) AS net_mask,
    host(netmask(ni.net_cidr)) AS ci_netmask,
    ni.net_cidr::text AS net_cidr,
    string_agg(CASE WHEN family(i.address) = 6 THEN host(i.address) END, ',' ORDER BY host(i.address)) AS address_v6,
    host(ni.default_gw_v6) AS gw_v6,
    masklen(ni.net_cidr_v6)::integer AS masklen_v6
FROM
    network.vale_port p
    JOIN vm.vale_port_assignment a ON a.port_id = p.id
    JOIN vm.machine m ON a.machine_id = m.id
    JOIN network.network_instance ni ON p.network_id = ni.id
    LEFT JOIN network.ippool_port_allocations i ON i.port = p.id
WHERE
    m.id = $1 AND (NOT p.on_hold)
GROUP BY p.id, p.network_id, p.ratelimit_mbits, p.port_mac, p.ip_guard, p.mac_guard,
         a.slot, ni.backend, ni.mtu, ni.network_type_id, ni.id, ni.default_gw, ni.default_gw_v6, ni.net_cidr, ni.net_cidr_v6
ORDER BY a.slot ASC)sql";

Result<std::vector<VmV4InternalPortRow>, DbError> fetch_vm_network_ports_internal(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::vector<VmV4InternalPortRow>, DbError> {
    auto rows = tx.query(kFetchVmNetworkPortsInternal, vm_id);
    if (!rows) return unexpected(rows.error());
    std::vector<VmV4InternalPortRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
      // The order here differs from the SELECT list: mtu and backend come after net_cidr. That is
      // harmless for the lookup by name, but the positions must match VmV4InternalPortRow.
      out.push_back(VmV4InternalPortRow{
          r.get<std::int32_t>("port_id"), r.get<std::int32_t>("network_id"),
          r.get<std::optional<std::int32_t>>("ratelimit_mbits"), r.get<std::optional<std::string>>("address"),
          r.get<std::optional<std::string>>("port_mac"), r.get<std::optional<bool>>("ip_guard"),
          r.get<std::optional<bool>>("mac_guard"), r.get<std::optional<std::int32_t>>("slot"),
          r.get<std::optional<std::string>>("gw"), r.get<std::optional<std::int32_t>>("net_mask"),
          r.get<std::optional<std::string>>("ci_netmask"), r.get<std::optional<std::string>>("net_cidr"),
          r.get<std::optional<std::int32_t>>("mtu"), r.get<std::optional<std::int32_t>>("backend"),
          r.get<std::optional<std::string>>("vale_switch_name"), r.get<std::optional<std::string>>("address_v6"),
          r.get<std::optional<std::string>>("gw_v6"), r.get<std::optional<std::int32_t>>("masklen_v6")});
    }
    return out;
  });
}

// As the model builder writes it (build_vm_v4_disks_sql); an assignment whose on_hold is NULL
// is shown.
constexpr std::string_view kFetchVmV4Disks =
    R"(SELECT "storage"."dataset"."guid"::text AS "guid", "dataset"."iops_limit" AS "iops_limit", )"
    R"("dataset"."mbps_limit" AS "mbps_limit", "dataset"."volsize" AS "volsize", "disk_assignment"."slot" AS "slot", )"
    R"("dataset"."ud_name" AS "ud_name", "dataset"."name" AS "name", "dataset"."sector_logical" AS "sector_logical", )"
    R"("dataset"."sector_physical" AS "sector_physical" FROM "vm"."disk_assignment" INNER JOIN "storage"."dataset" )"
    R"(ON "disk_assignment"."disk_guid" = "dataset"."guid" WHERE "disk_assignment"."machine_id" = $1 AND )"
    R"(("disk_assignment"."on_hold" IS NULL OR "disk_assignment"."on_hold" = $2) ORDER BY "disk_assignment"."slot" ASC)";

// Returns the text alone, so the 0 and false given as values merely create the placeholders;
// fetch_vm_v4_disks binds the real ones. The order of the select and where calls fixes the column
// order and the parameter numbers, $1 for the machine id and $2 for on_hold.
std::string build_vm_v4_disks_sql() {
  Select s(disk_assignment_table_ref());
  // Written as a raw expression because the guid needs the ::text cast, which lets the row reader
  // take it as a string.
  select_expr_as(s, SqlExpr(R"("storage"."dataset"."guid"::text)"), "guid");
  select_column_as(s, DatasetColumn::IopsLimit, "iops_limit");
  select_column_as(s, DatasetColumn::MbpsLimit, "mbps_limit");
  select_column_as(s, DatasetColumn::Volsize, "volsize");
  select_column_as(s, DiskAssignmentColumn::Slot, "slot");
  select_column_as(s, DatasetColumn::UdName, "ud_name");
  select_column_as(s, DatasetColumn::Name, "name");
  select_column_as(s, DatasetColumn::SectorLogical, "sector_logical");
  select_column_as(s, DatasetColumn::SectorPhysical, "sector_physical");
  s.join(JoinKind::Inner, JoinDef{column(DiskAssignmentColumn::DiskGuid), kDatasetModel.table, "guid"});
  s.and_where(eq(disk_assignment_column_expr(DiskAssignmentColumn::MachineId), SqlExpr::value(Param(0))));
  // Grouping the two tests in any_of keeps the OR in parentheses; without them it would escape the
  // machine id condition and match assignments of other VMs. The NULL test is separate because
  // on_hold = false is not true for NULL.
  s.and_where(any_of({is_null(disk_assignment_column_expr(DiskAssignmentColumn::OnHold)),
                      eq(disk_assignment_column_expr(DiskAssignmentColumn::OnHold), SqlExpr::value(Param(false)))}));
  s.order_by(disk_assignment_column_expr(DiskAssignmentColumn::Slot));
  return s.build().sql;
}

Result<std::vector<VmV4DiskRow>, DbError> fetch_vm_v4_disks(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::vector<VmV4DiskRow>, DbError> {
    // The false is $2, the on_hold value an assignment must have unless it is NULL.
    auto rows = tx.query(kFetchVmV4Disks, vm_id, false);
    if (!rows) return unexpected(rows.error());
    std::vector<VmV4DiskRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
      out.push_back(VmV4DiskRow{
          r.get<std::string>("guid"), r.get<std::optional<std::int32_t>>("iops_limit"),
          r.get<std::optional<std::int32_t>>("mbps_limit"), r.get<std::optional<std::int64_t>>("volsize"),
          r.get<std::int32_t>("slot"), r.get<std::optional<std::string>>("ud_name"),
          r.get<std::optional<std::string>>("name"), r.get<std::optional<std::int32_t>>("sector_logical"),
          r.get<std::optional<std::int32_t>>("sector_physical")});
    }
    return out;
  });
}

// NOT da.on_hold is NULL for a NULL on_hold, so such an assignment is left out here, while the
// plain disk query shows it. The comma joins are inner joins: a disk whose dataset has no matching
// pool row is missing from the result. nvmf_inet is NULL when the pool has no such address, and
// the disk is still listed.
constexpr std::string_view kFetchVmDisksInternal = R"sql(SELECT
    s.guid::text AS guid,
    s.name,
    s.iops_limit,
    s.mbps_limit,
    s.volsize,
    da.slot,
    s.ud_name,
    s.sector_logical,
    s.sector_physical,
    host(p.nvmf_inet)::text AS nvmf_inet
FROM
    vm.machine m,
    storage.dataset s,
    storage.pool p,
    vm.disk_assignment da
WHERE
    m.id = $1 AND (NOT da.on_hold) AND
    m.id = da.machine_id AND
    s.guid = da.disk_guid AND
    s.pool = p.guid
ORDER BY da.slot ASC)sql";

Result<std::vector<VmV4InternalDiskRow>, DbError> fetch_vm_disks_internal(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::vector<VmV4InternalDiskRow>, DbError> {
    auto rows = tx.query(kFetchVmDisksInternal, vm_id);
    if (!rows) return unexpected(rows.error());
    std::vector<VmV4InternalDiskRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
      // The name is read as a plain string, so a NULL name fails the whole read, where the plain
      // disk list accepts it as absent. The guid and slot must be present in both lists.
      out.push_back(VmV4InternalDiskRow{
          r.get<std::string>("guid"), r.get<std::string>("name"), r.get<std::optional<std::int32_t>>("iops_limit"),
          r.get<std::optional<std::int32_t>>("mbps_limit"), r.get<std::optional<std::int64_t>>("volsize"),
          r.get<std::int32_t>("slot"), r.get<std::optional<std::string>>("ud_name"),
          r.get<std::optional<std::int32_t>>("sector_logical"), r.get<std::optional<std::int32_t>>("sector_physical"),
          r.get<std::optional<std::string>>("nvmf_inet")});
    }
    return out;
  });
}

}  // namespace ndd::db::entities::vm
