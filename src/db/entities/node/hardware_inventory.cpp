/*
 * Writes a node's whole hardware report to the database. It first counts the disks without
 * serials, then on one connection reads the lookup tables and writes enclosures with their disks,
 * NVMe disks, simulated disks and network interfaces, and finally stores the SMBIOS data in a
 * separate step. A section that is missing or not an array is passed over. A failed disk upsert is
 * only counted, while any other database error passed up by a step ends the run and leaves the
 * rows already committed in place.
 */
#include "db/entities/node/hardware_inventory.hpp"

#include <optional>
#include <unordered_map>

#include "db/entities/common.hpp"
#include "db/entities/node/disk_inventory.hpp"
#include "db/entities/node/ifnet_inventory.hpp"
#include "db/entities/node/inventory_json.hpp"
#include "db/entities/node/node.hpp"
#include "db/entities/node/smbios_inventory.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::db::entities::node {

Result<PoolCurrentNodeRow, DbError> PoolCurrentNodeRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return PoolCurrentNodeRow{field<std::string>(row, p, "guid"), field<std::int32_t>(row, p, "current_node")};
  });
}

namespace {

constexpr std::string_view kSelectSims = "SELECT id, name FROM storage.sims";
constexpr std::string_view kSelectDiskStatuses = "SELECT id, name FROM storage.disk_status_map";
constexpr std::string_view kSelectSmbiosDevTypes = "SELECT id, name FROM node.smbios_dev_type";
constexpr std::string_view kSelectSmbiosProps = "SELECT prop_id, prop_name FROM node.smbios_props";
// On conflict the name stays as first stored; only the device and the time last seen are
// refreshed.
constexpr std::string_view kUpsertEnclosure =
    "INSERT INTO storage.enclosure (id, name, device, node_id) VALUES ($1, $2, $3, $4) ON CONFLICT (id, node_id) DO "
    "UPDATE SET device = $5, last_seen = now()";
// The guid is read as text so that it can be compared with the pool guid text taken from the
// report. Pools without a current node are left out and so hold no node back from recording their
// disks.
constexpr std::string_view kSelectPoolOwners =
    "SELECT guid::text AS guid, current_node FROM storage.pool WHERE current_node IS NOT NULL";
// A row is keyed by node and device name, so a device that comes back with another serial replaces
// the old row's values. $5 to $8 repeat $1 to $4.
constexpr std::string_view kUpsertSimDisk =
    "INSERT INTO storage.sim_disk (sim_id, periph_dev, serial_num, node_id, last_seen) VALUES ($1, $2, $3, $4, now()) "
    "ON CONFLICT (node_id, periph_dev) DO UPDATE SET sim_id = $5, periph_dev = $6, serial_num = $7, node_id = $8, "
    "last_seen = now()";

using NameIds = std::unordered_map<std::string, std::int32_t>;

// Read once per report. The SMBIOS members are used only after the connection that read them has
// been given back.
struct Lookups {
  NameIds sims;
  NameIds disk_statuses;
  SmbiosTypeSet smbios_types;
  SmbiosPropMap smbios_props;
};

Result<NameIds, DbError> read_name_ids(Tx& tx, std::string_view sql) {
  auto rows = read_all<IdNameRow>(tx, sql);
  if (!rows) return unexpected(std::move(rows.error()));
  NameIds out;
  for (auto& r : *rows) out[std::move(r.name)] = r.id;  // a later row wins
  return out;
}

// Runs before the first write, so a lookup table that cannot be read ends the run with nothing
// changed.
Result<Lookups, DbError> read_lookups(Tx& tx) {
  Lookups l;
  auto sims = read_name_ids(tx, kSelectSims);
  if (!sims) return unexpected(std::move(sims.error()));
  l.sims = std::move(*sims);
  auto statuses = read_name_ids(tx, kSelectDiskStatuses);
  if (!statuses) return unexpected(std::move(statuses.error()));
  l.disk_statuses = std::move(*statuses);
  auto types = read_all<IdNameRow>(tx, kSelectSmbiosDevTypes);
  if (!types) return unexpected(std::move(types.error()));
  for (const auto& t : *types) l.smbios_types.insert(t.id);
  auto props = read_all<NodeSmbiosPropsRow>(tx, kSelectSmbiosProps);
  if (!props) return unexpected(std::move(props.error()));
  for (auto& p : *props) l.smbios_props[std::move(p.prop_name)] = p.prop_id;
  return l;
}

// The result points into `object`, which must outlive it. Null stands for a missing key, a value
// that is not an array, or an `object` that is not a JSON object, so callers can skip all three
// alike.
const nlohmann::json* array_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

// `contains` is asked first because `at` throws when the path does not exist. The pointer text
// must be empty or start with a slash, otherwise building the json_pointer throws. The result
// points into `doc`.
const nlohmann::json* at_pointer(const nlohmann::json& doc, const char* pointer) {
  const nlohmann::json::json_pointer ptr(pointer);
  return doc.contains(ptr) ? &doc.at(ptr) : nullptr;
}

std::string text_at(const nlohmann::json& doc, const char* pointer) {
  const auto* v = at_pointer(doc, pointer);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Exactly one counter goes up per stored disk, so the three together give the number of disks
// tried.
void count(HardwareInventoryOutcome& out, DiskPassOutcome pass) {
  switch (pass) {
    case DiskPassOutcome::Written: ++out.disks_written; break;
    case DiskPassOutcome::Skipped: ++out.disks_skipped; break;
    case DiskPassOutcome::UpsertFailed: ++out.disk_upserts_failed; break;
  }
}

// The disk objects of the enclosure slots and of the NVMe namespaces, in the order they are
// written.
template <class Visit>
void for_each_reported_disk(const nlohmann::json& inventory, Visit visit) {
  // This walk must reach every disk that write_enclosures and write_nvme pass on. If it missed one
  // of two serial-less disks of a model, the count would be 1 instead of 2 and both would be
  // written to the same row.
  if (const auto* enclosures = array_member(inventory, "ses_devices")) {
    for (const auto& enc : *enclosures) {
      if (!enc.is_object()) continue;
      const auto* elements = array_member(enc, "elements");
      if (!elements) continue;
      for (const auto& element : *elements)
        if (element.is_object() && element.contains("disk")) visit(element.at("disk"));
    }
  }
  if (const auto* controllers = array_member(inventory, "nvme_devices")) {
    for (const auto& controller : *controllers) {
      const auto* namespaces = array_member(controller, "namespaces");
      if (!namespaces) continue;
      for (const auto& ns : *namespaces)
        if (ns.is_object() && ns.contains("disk")) visit(ns.at("disk"));
    }
  }
}

// An enclosure that cannot be upserted ends the whole run with its error, while a disk that cannot
// be written only goes into `out`. The enclosure row is written before its disks, which carry its
// id.
Result<void, DbError> write_enclosures(Tx& tx, std::int32_t node_id, const nlohmann::json& enclosures,
                                       const NameIds& statuses, const SerialLessModels& serial_less,
                                       HardwareInventoryOutcome& out) {
  for (const auto& enc : enclosures) {
    if (!enc.is_object()) continue;
    const auto id = json_text_or_empty(enc, "id");
    const auto name = json_text_or_empty(enc, "name");
    const auto device = json_text_or_empty(enc, "device");
    auto r = rows_affected(tx, kUpsertEnclosure, id, name, device, node_id, device);
    if (!r) return unexpected(std::move(r.error()));
    const auto* elements = array_member(enc, "elements");
    if (!elements) continue;
    for (const auto& element : *elements) {
      if (!element.is_object() || !element.contains("disk")) continue;
      const auto slot = json_i64_or(element, "index", 0);
      const auto status_name = json_text_or_empty(element, "status");
      const auto status = statuses.find(status_name);
      // A status text the table does not know, or a missing one, is stored as 0.
      const std::int32_t status_id = status == statuses.end() ? 0 : status->second;
      count(out,
            store_inventory_disk(tx, std::string_view(id), slot, node_id, status_id, element.at("disk"), serial_less));
    }
  }
  return {};
}

// NVMe disks have no enclosure and no reported slot status, so all of them get the id of the
// status named Unknown, or 0 if the table has no such name. The pool owners are read here, once
// per report, to decide which node records a shared disk.
Result<void, DbError> write_nvme(Tx& tx, std::int32_t node_id, const nlohmann::json& controllers,
                                 const NameIds& statuses, const SerialLessModels& serial_less,
                                 HardwareInventoryOutcome& out) {
  const auto unknown = statuses.find("Unknown");
  const std::int32_t status_id = unknown == statuses.end() ? 0 : unknown->second;
  auto owners_rows = read_all<PoolCurrentNodeRow>(tx, kSelectPoolOwners);
  if (!owners_rows) return unexpected(std::move(owners_rows.error()));
  std::unordered_map<std::string, std::int32_t> owners;
  for (auto& r : *owners_rows) owners[std::move(r.guid)] = r.current_node;

  for (const auto& controller : controllers) {
    const auto* namespaces = array_member(controller, "namespaces");
    if (!namespaces) continue;
    for (const auto& ns : *namespaces) {
      if (!ns.is_object() || !ns.contains("disk")) continue;
      const auto& disk = ns.at("disk");
      std::optional<std::string> pool_guid;
      if (const auto* pg = at_pointer(disk, "/zfs/pool_guid")) pool_guid = json_id_text(*pg);
      // With pool P owned by node 2, the report of node 1 skips P's disks and that of node 2
      // stores them. A disk without a pool guid, or of a pool with no known owner, is stored by
      // whichever node reports it, the latest one replacing node_id.
      if (pool_guid) {
        // Shared NVMe namespaces are seen by every node; only the pool's owner records them.
        if (auto owner = owners.find(*pool_guid); owner != owners.end() && owner->second != node_id) {
          NLOG_DEBUG(kLogTarget, "INV: nvme disk {} skipped on node {}: pool owned by node {}",
                     json_text_or_empty(disk, "serial"), node_id, owner->second);
          continue;
        }
      }
      // There is no slot index in the report for these disks, so a number taken from the device
      // name fills that column.
      const auto slot = trailing_device_number(json_text_or_empty(disk, "device"));
      count(out, store_inventory_disk(tx, std::nullopt, slot, node_id, status_id, disk, serial_less));
    }
  }
  return {};
}

// Keeps only devices whose simulator name contains camsim or iscsi, whose peripheral name starts
// with da and whose serial starts with node. A device da5 with serial node1 behind camsim0 is
// stored; ada0 is not, as its name starts with ad. The rest is passed over without a log line.
Result<void, DbError> write_sim_disks(Tx& tx, std::int32_t node_id, const nlohmann::json& devices,
                                      const NameIds& sims) {
  for (const auto& dev : devices) {
    const auto sim_name = text_at(dev, "/bus/sim_name");
    std::string_view kind;
    if (sim_name.find("camsim") != std::string::npos) {
      kind = "camsim";
    } else if (sim_name.find("iscsi") != std::string::npos) {
      kind = "iscsi";
    } else {
      continue;
    }
    const auto periph = text_at(dev, "/periph/dev");
    const auto serial = json_text_or_empty(dev, "serial_num");
    if (!periph.starts_with("da") || !serial.starts_with("node")) continue;
    auto sim = sims.find(std::string(kind));
    // `kind` is also the name looked up in storage.sims; without a row of that name there is no
    // sim_id to store, so the device is skipped.
    if (sim == sims.end()) continue;
    auto r = rows_affected(tx, kUpsertSimDisk, sim->second, periph, serial, node_id, sim->second, periph, serial,
                           node_id);
    if (!r) return unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace

// Pool and inventory are taken by value because the coroutine keeps using them after it has been
// suspended, when a caller's temporary could be gone. The lambdas capture by reference, which
// works because each is awaited before the function moves on.
boost::asio::awaitable<Result<HardwareInventoryOutcome, DbError>> store_node_hardware_inventory(
    PgPool pool, std::int32_t node_id, nlohmann::json inventory) {
  HardwareInventoryOutcome out;
  Lookups lookups;
  // Every disk of the report counts, a shared NVMe namespace left to its pool's owner included.
  SerialLessModels serial_less;
  // Has to be finished before the first disk is written, since the first of two serial-less disks
  // can only be skipped if the second is already counted.
  for_each_reported_disk(inventory, [&](const nlohmann::json& disk) { serial_less.add(disk); });
  auto written = co_await pool.with_connection([&](Tx& tx) -> Result<void, DbError> {
    auto l = read_lookups(tx);
    if (!l) return unexpected(std::move(l.error()));
    lookups = std::move(*l);
    NLOG_DEBUG(kLogTarget, "INV node_id=={}", node_id);
    if (const auto* enclosures = array_member(inventory, "ses_devices")) {
      if (auto r = write_enclosures(tx, node_id, *enclosures, lookups.disk_statuses, serial_less, out); !r) return r;
    }
    if (const auto* nvme = array_member(inventory, "nvme_devices")) {
      if (auto r = write_nvme(tx, node_id, *nvme, lookups.disk_statuses, serial_less, out); !r) return r;
    }
    if (const auto* cam = array_member(inventory, "cam_devices")) {
      if (auto r = write_sim_disks(tx, node_id, *cam, lookups.sims); !r) return r;
    }
    if (const auto* ifnet = array_member(inventory, "ifnet_devices")) {
      auto r = store_ifnet_inventory(tx, node_id, *ifnet);
      if (!r) return unexpected(std::move(r.error()));
      out.interfaces_written = r->interfaces_written;
      out.interfaces_skipped = r->interfaces_skipped;
    }
    return {};
  });
  // An error here also means the SMBIOS part is not attempted.
  if (!written) co_return unexpected(std::move(written.error()));

  // Runs after and apart from the statements above, so a failure here returns an error but does
  // not take back the disks and interfaces.
  if (const auto* dmi = at_pointer(inventory, "/smbios/dmi"); dmi && dmi->is_array()) {
    auto smbios = co_await pool.tx([&](Tx& tx) {
      return store_smbios_inventory(tx, node_id, *dmi, lookups.smbios_types, lookups.smbios_props);
    });
    if (!smbios) co_return unexpected(std::move(smbios.error()));
  }
  // Skipped disks are part of the total: 10 written, 1 skipped and 2 failed are logged as 2 of 13.
  // NVMe disks left to the pool's owner are in none of the counters.
  if (!out.complete()) {
    NLOG_WARN(kLogTarget, "INV node_id=={}: {} of {} reported disks could not be written", node_id,
              out.disk_upserts_failed, out.disks_written + out.disks_skipped + out.disk_upserts_failed);
  }
  co_return out;
}

}  // namespace ndd::db::entities::node
