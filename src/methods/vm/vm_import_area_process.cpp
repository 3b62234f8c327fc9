#include "methods/vm/vm_import_area_process.hpp"

#include <chrono>
#include <limits>
#include <map>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "auth/grants.hpp"
#include "config/config.hpp"
#include "core/json_bounded.hpp"
#include "core/uuid.hpp"
#include "db/entities/network/ports.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/user/an_user.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/entities/vm/console.hpp"
#include "db/entities/vm/deletion.hpp"
#include "db/entities/vm/import_area.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/snapshot.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "error/vm.hpp"
#include "amqp/message_context.hpp"
#include "frame/agent_call.hpp"
#include "frame/pending.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/power_common.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/storage.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_import_area_process";
constexpr std::string_view kMethod = "vm-import-area-process";

DispatcherError db_error(std::string text) { return VmError::ImportAreaProcessDbError(std::move(text)); }

// ---- Reading the stored VM description leniently ------------------------------------------------

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::int64_t> lenient_int(const json* v, std::int64_t lo, std::int64_t hi) {
  if (v == nullptr) return std::nullopt;
  std::int64_t n = 0;
  if (v->is_boolean()) {
    n = v->get<bool>() ? 1 : 0;
  } else if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) return std::nullopt;
    n = v->get<std::int64_t>();
  } else if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

std::optional<std::int32_t> int32_at(const json& object, std::string_view key) {
  auto n = lenient_int(member(object, key), std::numeric_limits<std::int32_t>::min(),
                       std::numeric_limits<std::int32_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::int32_t>(*n);
}

// 64-bit values: a JSON integer or a decimal text.
std::optional<std::int64_t> int64_at(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr || v->is_boolean()) return std::nullopt;
  return lenient_int(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

std::optional<std::string> text_at(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> uuid_at(const json& object, std::string_view key) {
  auto text = text_at(object, key);
  if (!text || !core::Uuid::parse(*text)) return std::nullopt;
  return text;
}

const json& array_at(const json& object, std::string_view key) {
  static const json kEmpty = json::array();
  const json* v = member(object, key);
  return v != nullptr && v->is_array() ? *v : kEmpty;
}

// A dataset guid the import may write: decimal digits naming a dataset (0 names none).
bool usable_guid(std::string_view text) {
  if (text.empty() || text.size() > 20) return false;
  bool nonzero = false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

// The description must be what a VM is registered from: an object whose disks and ports, when
// given, are lists of objects, and whose vDC is one the caller may place a VM in.
bool well_formed(const json& item) {
  if (!item.is_object()) return false;
  for (const char* key : {"disks", "network_ports"}) {
    const json* v = member(item, key);
    if (v == nullptr) continue;
    if (!v->is_array()) return false;
    for (const auto& e : *v)
      if (!e.is_object()) return false;
  }
  if (const json* name = member(item, "name"); name != nullptr && !name->is_string()) return false;
  return true;
}

// ---- One run ---------------------------------------------------------------------------------------

struct ImportRun {
  std::string src_fs;
  json vm_item;
  json import_disks;
  std::int32_t source_vm_id = 0;
  std::int32_t vm_id = 0;
  std::int32_t vdc = 0;
  std::string pool_guid;
  std::int32_t pool_node = 0;
  std::string pool_name;
  std::string pool_lif;
  std::string root_guid;
  std::string dst_fs;
  std::pair<std::int32_t, std::int32_t> console_ports;
  bool regen = false;
  bool gi_object = false;
  std::uint16_t cluster_id = 0;
};

using TxOutcome = Result<void, DispatcherError>;

std::string dataset_path(const std::string& pool_name, std::int32_t vm_id) {
  return fmt::format("{}/.vm_V4/{:09}", pool_name, vm_id);
}

// A guid already in storage.dataset belongs to something else: it is refused, never taken over.
TxOutcome refuse_taken_guid(db::Tx& tx, const std::string& guid) {
  auto taken = vmdb::dataset_guid_taken(tx, guid);
  if (!taken) return unexpected(db_error(taken.error().text()));
  if (*taken) return unexpected(db_error(fmt::format("dataset guid {} is in use already", guid)));
  return {};
}

TxOutcome allocate_console(db::Tx& tx, ImportRun& run) {
  auto ports = vmdb::allocate_console_port(tx, run.pool_lif, run.vm_id);
  if (!ports) return unexpected(DispatcherError(VmError::ImportAreaProcessConsolePortsFailed()));
  run.console_ports = *ports;
  NLOG_INFO(kLogTarget, "new Console ports allocated: {}; {}", ports->first, ports->second);
  return {};
}

TxOutcome set_console(db::Tx& tx, const ImportRun& run) {
  auto r = vmdb::set_vm_console_ports(tx, run.vm_id, run.pool_lif, run.console_ports.first, run.console_ports.second);
  if (!r) return unexpected(db_error(r.error().text()));
  return {};
}

TxOutcome register_kept_id(db::Tx& tx, ImportRun& run) {
  run.vm_id = run.source_vm_id;
  run.dst_fs = dataset_path(run.pool_name, run.vm_id);
  auto exists = vmdb::vm_exists(tx, run.vm_id);
  if (!exists) return unexpected(db_error(exists.error().text()));
  if (*exists) return unexpected(DispatcherError(VmError::ImportAreaProcessVmIdExists()));
  const json& item = run.vm_item;
  auto sequencer = int32_at(item, "disk_sequencer");
  if (!sequencer) {
    NLOG_WARN(kLogTarget, "Using hard-coded value 10101 as the disk sequencer since VM item has no one");
    sequencer = 10101;
  }
  std::int32_t vnc_port = 0;
  if (const json* vnc = member(item, "vnc"); vnc != nullptr && vnc->is_object())
    vnc_port = int32_at(*vnc, "port").value_or(0);
  if (auto r = refuse_taken_guid(tx, run.root_guid); !r) return r;
  auto inserted = vmdb::insert_imported_vm_kept(
      tx, vmdb::ImportedVmKept{.vm_id = run.vm_id,
                               .root_guid = run.root_guid,
                               .dst_fs = run.dst_fs,
                               .pool_guid = run.pool_guid,
                               .name = text_at(item, "name").value_or(""),
                               .description = text_at(item, "description").value_or(""),
                               .os_type = int32_at(item, "os_type").value_or(0),
                               .os_profile = uuid_at(item, "os_profile"),
                               .ram = int64_at(item, "ram").value_or(0),
                               .cpus = int32_at(item, "cpus").value_or(0),
                               .vdc = run.vdc,
                               .disk_sequencer = *sequencer,
                               .service = int32_at(item, "service").value_or(0),
                               .vcpu_class = int32_at(item, "vcpu_class").value_or(0),
                               .pool_lif = run.pool_lif,
                               .vnc_port = vnc_port,
                               .rtty_port = int32_at(item, "rtty_port").value_or(0)});
  if (!inserted) return unexpected(db_error(inserted.error().text()));
  if (auto r = allocate_console(tx, run); !r) return r;
  return set_console(tx, run);
}

TxOutcome register_new_id(db::Tx& tx, ImportRun& run) {
  NLOG_DEBUG(kLogTarget, "Regeneratin' IDs");
  const json& item = run.vm_item;
  auto regen_failed = [](std::string text) { return unexpected(DispatcherError(VmError::ImportAreaProcessIdsRegenFailed(std::move(text)))); };
  auto inserted = vmdb::insert_imported_vm_new(tx, vmdb::ImportedVmNew{.name = text_at(item, "name").value_or(""),
                                                                       .description = text_at(item, "description"),
                                                                       .os_type = int32_at(item, "os_type").value_or(0),
                                                                       .os_profile = uuid_at(item, "os_profile"),
                                                                       .ram = int64_at(item, "ram").value_or(0),
                                                                       .cpus = int32_at(item, "cpus").value_or(0),
                                                                       .pool_guid = run.pool_guid,
                                                                       .vdc = run.vdc,
                                                                       .service = int32_at(item, "service").value_or(0),
                                                                       .gi_object = run.gi_object});
  if (!inserted) return regen_failed(inserted.error().text());
  if (!*inserted) return regen_failed("INSERT vm.machine returned no row");
  run.vm_id = **inserted;
  NLOG_DEBUG(kLogTarget, "new VM_ID obtained: {}", run.vm_id);
  run.dst_fs = dataset_path(run.pool_name, run.vm_id);
  NLOG_DEBUG(kLogTarget, "dst_fs generated: {}", run.dst_fs);

  const json& disks = array_at(item, "disks");
  for (std::size_t n = 1; n <= disks.size(); ++n)
    if (auto r = vmdb::set_imported_disk_sequencer(tx, run.vm_id, static_cast<std::int32_t>(n)); !r)
      return regen_failed(r.error().text());

  std::vector<db::entities::network::NetworkPortInput> requests;
  for (const auto& port : array_at(item, "network_ports"))
    requests.push_back(db::entities::network::NetworkPortInput{.network_id = int32_at(port, "network_id").value_or(0),
                                                               .address = text_at(port, "address"),
                                                               .mac = text_at(port, "mac"),
                                                               .ip_guard = int32_at(port, "ip_guard").value_or(1),
                                                               .ratelimit_mbits = int32_at(port, "ratelimit_mbits"),
                                                               .slot = int32_at(port, "slot").value_or(0)});
  if (!requests.empty()) {
    auto ports = db::entities::network::create_vm_ports(tx, run.cluster_id, run.vm_id, run.vdc, requests);
    if (!ports) return regen_failed(ports.error().to_string());
  }
  if (auto r = allocate_console(tx, run); !r) return r;
  if (auto r = refuse_taken_guid(tx, run.root_guid); !r) return r;
  if (auto r = vmdb::insert_imported_root_dataset(tx, run.vm_id, run.root_guid, run.dst_fs, run.pool_guid); !r)
    return regen_failed(r.error().text());
  return set_console(tx, run);
}

TxOutcome register_disks(db::Tx& tx, const ImportRun& run) {
  static const re2::RE2 kDiskName(R"(z\d{2}/\.vm_V4/[^/]+/(disk_\d+))");
  const json& disks = array_at(run.vm_item, "disks");
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const json& disk = disks[i];
    const json* received = i < run.import_disks.size() ? &run.import_disks[i] : nullptr;
    std::string zvol = received ? text_at(*received, "zvol").value_or("") : std::string();
    for (std::size_t at = zvol.find("/.ndmp/"); at != std::string::npos; at = zvol.find("/.ndmp/", at + 1))
      zvol.replace(at, 7, "/");
    std::string disk_name;
    if (!re2::RE2::FullMatch(zvol, kDiskName, &disk_name))
      return unexpected(DispatcherError(VmError::ImportAreaProcessDatasetParseError(zvol)));
    const std::string name = fmt::format("{}/{}", run.dst_fs, disk_name);
    const std::string guid = received ? text_at(*received, "guid").value_or("0") : std::string("0");
    if (auto parsed = db::entities::storage::parse_decimal(guid); !parsed) return unexpected(db_error(parsed.error()));
    if (!usable_guid(guid)) return unexpected(db_error(fmt::format("disk {} has no usable guid ({})", name, guid)));
    if (auto r = refuse_taken_guid(tx, guid); !r) return r;
    const json* sectors = member(disk, "sector_size");
    static const json kNoSectors = json::object();
    const json& sector = sectors != nullptr && sectors->is_object() ? *sectors : kNoSectors;
    vmdb::ImportedDisk row{.guid = guid,
                           .name = name,
                           .size = int64_at(disk, "size").value_or(0),
                           .logical = int32_at(sector, "logical").value_or(512),
                           .physical = int32_at(sector, "physical").value_or(4096),
                           .iops_limit = int32_at(disk, "iops_limit"),
                           .mbps_limit = int32_at(disk, "mbps_limit"),
                           .label = text_at(disk, "label"),
                           .slot = int32_at(disk, "slot").value_or(0)};
    NLOG_DEBUG(kLogTarget, "Inserting GUID {} (name == {}); console ports are {}/{}", guid, name,
               run.console_ports.first, run.console_ports.second);
    auto r = vmdb::insert_imported_disk(tx, run.vm_id, run.pool_guid, run.root_guid, run.console_ports.first,
                                        run.console_ports.second, row);
    if (!r) return unexpected(db_error(r.error().text()));
  }
  NLOG_DEBUG(kLogTarget, "Renaming '{}' to '{}' during restore of vm ID=={} (with ID=={})", run.src_fs, run.dst_fs,
             run.source_vm_id, run.vm_id);
  return {};
}

TxOutcome register_ports(db::Tx& tx, const ImportRun& run) {
  for (const auto& port : array_at(run.vm_item, "network_ports")) {
    vmdb::ImportedPort row{.port_id = int32_at(port, "port_id").value_or(0),
                           .network_id = int32_at(port, "network_id").value_or(0),
                           .ratelimit_mbits = int32_at(port, "ratelimit_mbits"),
                           .mac = text_at(port, "mac").value_or(""),
                           .ip_guard = int32_at(port, "ip_guard").value_or(1),
                           .slot = int32_at(port, "slot").value_or(0),
                           .address = text_at(port, "address").value_or("")};
    auto use = vmdb::fetch_imported_port_use(tx, row.mac, row.network_id, row.address);
    if (!use) return unexpected(db_error(use.error().text()));
    if (!*use || !(*use)->mac_exists)
      return unexpected(DispatcherError(VmError::ImportAreaProcessPortMacValidationError(row.mac)));
    if (!(*use)->ip_exists)
      return unexpected(DispatcherError(
          VmError::ImportAreaProcessPortAddrValidationError(row.address, std::to_string(row.network_id))));
    if (*(*use)->mac_exists > 0) return unexpected(DispatcherError(VmError::ImportAreaProcessPortMacExists(row.mac)));
    if (*(*use)->ip_exists > 0)
      return unexpected(
          DispatcherError(VmError::ImportAreaProcessPortAddrExists(row.address, std::to_string(row.network_id))));
    if (auto r = vmdb::insert_imported_port(tx, run.vm_id, row); !r) return unexpected(db_error(r.error().text()));
  }
  return {};
}

TxOutcome write_import(db::Tx& tx, ImportRun& run) {
  if (auto r = run.regen ? register_new_id(tx, run) : register_kept_id(tx, run); !r) return r;
  if (auto r = register_disks(tx, run); !r) return r;
  if (!run.regen)
    if (auto r = register_ports(tx, run); !r) return r;
  if (auto r = vmdb::record_import_progress(tx, run.vm_id); !r) return unexpected(db_error(r.error().text()));
  // The kept VM and port ids were written explicitly: the sequences must not hand them out again.
  if (auto r = vmdb::advance_import_sequences(tx); !r) return unexpected(db_error(r.error().text()));
  return {};
}

// Best effort: the VM stands without its backup snapshot when this fails.
boost::asio::awaitable<void> register_backup_snapshot(frame::RouteContext& ctx, const ImportRun& run,
                                                      const vmdb::ImportAreaItemRow& row) {
  if (!row.r_snapshot_name) co_return;
  static const re2::RE2 kSnapTime(R"(ndmp\.\d\.level\.[drp]\.(\d{10})\.\d+$)");
  std::int64_t crtime = 0;
  std::string digits;
  bool timed = false;
  if (re2::RE2::PartialMatch(*row.r_snapshot_name, kSnapTime, &digits)) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), crtime);
    timed = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (!timed) {
    NLOG_WARN(kLogTarget, "Using current snap time instead of create-time");
    crtime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  }
  if (!row.r_snapshot_guid) {
    NLOG_ERROR(kLogTarget, "Undefined result of NDMP backup snapshot registration");
    co_return;
  }
  // A guid that names no dataset is not registered as guid 0.
  if (!usable_guid(*row.r_snapshot_guid)) {
    NLOG_ERROR(kLogTarget, "Got error upon NDMP backup snapshot registration: {}",
               fmt::format("snapshot guid {} is no dataset guid", *row.r_snapshot_guid));
    co_return;
  }
  const std::string guid = *row.r_snapshot_guid;
  const std::string name = *row.r_snapshot_name;
  auto registered = co_await ctx.db.tx(
      [&](db::Tx& tx) { return vmdb::register_snapshot_in_db(tx, run.vm_id, guid, name, crtime); });
  if (registered)
    NLOG_INFO(kLogTarget, "Snapshot has been registered");
  else
    NLOG_ERROR(kLogTarget, "Got error upon NDMP backup snapshot registration: {}", registered.error().text());
}

// The item, its pool and its root guid, read and checked before anything is written.
boost::asio::awaitable<Result<vmdb::ImportAreaItemRow, DispatcherError>> prepare(frame::RouteContext& ctx,
                                                                                 ImportRun& run) {
  using Out = Result<vmdb::ImportAreaItemRow, DispatcherError>;
  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  auto loaded = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return vmdb::fetch_import_area_item(tx, run.src_fs, uid, unrestricted); });
  if (!loaded) co_return Out(unexpected(db_error(loaded.error().text())));
  if (!*loaded || !(*loaded)->vm_item) co_return Out(unexpected(VmError::ImportAreaProcessVmItemUndefined()));
  vmdb::ImportAreaItemRow row = std::move(**loaded);
  if (!row.finished) co_return Out(unexpected(VmError::ImportAreaProcessItemNotFinished()));

  // The description came from the storage agent: nested no deeper than a reply may be.
  auto description = core::parse_json_bounded(*row.vm_item);
  if (!description) co_return Out(unexpected(db_error(std::move(description.error()))));
  run.vm_item = std::move(*description);
  if (!well_formed(run.vm_item)) co_return Out(unexpected(VmError::ImportAreaProcessVmItemUndefined()));

  static const re2::RE2 kDigits(R"(\d+)");
  std::string id_text;
  if (const json* id = member(run.vm_item, "id")) id_text = id->is_string() ? id->get<std::string>() : id->dump();
  std::int32_t source_id = 0;
  {
    auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), source_id);
    if (!re2::RE2::FullMatch(id_text, kDigits) || ec != std::errc() || end != id_text.data() + id_text.size())
      co_return Out(unexpected(VmError::ImportAreaProcessNoVmId()));
  }
  run.source_vm_id = source_id;

  auto disks = core::parse_json_bounded(row.disks.value_or("[]"));
  if (!disks) co_return Out(unexpected(db_error(std::move(disks.error()))));
  run.import_disks = std::move(*disks);
  if (!run.import_disks.is_array()) co_return Out(unexpected(db_error("disks section is not an array")));
  NLOG_DEBUG(kLogTarget, "disks section has {} items", run.import_disks.size());

  // The VM goes to the vDC its description names only when the caller may place a VM there.
  auto vdc = int32_at(run.vm_item, "vdc");
  if (!vdc || *vdc < 1 || !power::grants_allow_vdc(ctx.grants, *vdc))
    co_return Out(unexpected(VmError::ImportAreaProcessVmItemUndefined()));
  run.vdc = *vdc;

  struct Pool {
    std::optional<std::int32_t> node;
    std::optional<db::entities::storage::PoolBriefRow> brief;
    bool vdc_exists = false;
    bool gi_object = false;
  };
  const std::optional<std::string> pool_guid = row.pool_guid;
  const bool regen = run.regen;
  auto pool = co_await ctx.db.with_connection([&](db::Tx& tx) -> Result<Pool, db::DbError> {
    Pool p;
    auto vdc_row = db::entities::vdc::find_vdc_by_id(tx, run.vdc);
    if (!vdc_row) return unexpected(vdc_row.error());
    p.vdc_exists = vdc_row->has_value();
    auto nodes = db::entities::storage::fetch_pool_current_nodes(tx);
    if (!nodes) return unexpected(nodes.error());
    if (pool_guid)
      if (auto it = nodes->find(*pool_guid); it != nodes->end()) p.node = it->second;
    if (p.node) {
      auto brief = db::entities::storage::fetch_pool_brief(tx, *pool_guid);
      if (!brief) return unexpected(brief.error());
      p.brief = std::move(*brief);
    }
    if (regen) {
      auto user = db::entities::user::find_user_by_id(tx, uid);
      if (!user) return unexpected(user.error());
      p.gi_object = *user && (*user)->gi_account;
    }
    return p;
  });
  if (!pool) co_return Out(unexpected(db_error(pool.error().text())));
  if (!pool->vdc_exists) co_return Out(unexpected(VmError::ImportAreaProcessVmItemUndefined()));
  if (!pool->node) co_return Out(unexpected(VmError::ImportAreaProcessPoolMapUnavailable()));
  if (auto parsed = db::entities::storage::parse_decimal(*pool_guid); !parsed)
    co_return Out(unexpected(db_error(parsed.error())));
  if (!pool->brief) co_return Out(unexpected(VmError::ImportAreaProcessPoolMapUnavailable()));
  run.pool_guid = *pool_guid;
  run.pool_node = *pool->node;
  run.pool_lif = pool->brief->lif.value_or("");
  run.pool_name = row.pool_name.value_or(pool->brief->name);
  run.gi_object = pool->gi_object;

  if (!row.guid) co_return Out(unexpected(db_error("root dataset guid is null")));
  if (auto parsed = db::entities::storage::parse_decimal(*row.guid); !parsed)
    co_return Out(unexpected(db_error(parsed.error())));
  if (!usable_guid(*row.guid))
    co_return Out(unexpected(db_error(fmt::format("root dataset guid {} is no dataset guid", *row.guid))));
  run.root_guid = *row.guid;
  co_return Out(std::move(row));
}

// The VM committed for an item whose rename never went out (the command could not be built or
// relayed, or the request was abandoned before) is taken out again, so that the item can be
// processed anew.
frame::UndoToken take_back_on_failure(frame::RouteContext& ctx, std::int32_t vm_id) {
  auto attempt = [vm_id](frame::CleanupPort port) -> boost::asio::awaitable<bool> {
    auto removed = co_await port.db().tx([&](db::Tx& tx) { return vmdb::delete_vm(tx, vm_id); });
    if (!removed) {
      NLOG_ERROR(kLogTarget, "vm-import-area-process: removing vm_id={} after a failed relay failed: {}", vm_id,
                 removed.error().text());
      co_return false;
    }
    NLOG_WARN(kLogTarget, "vm-import-area-process: vm_id={} removed again, the storage command did not go out", vm_id);
    co_return true;
  };
  return ctx.on_failure(frame::retried_once(ctx.cleanup(), "imported VM removal", std::move(attempt), [vm_id] {
    NLOG_ERROR(kLogTarget, "vm-import-area-process: removing vm_id={} after a failed relay failed: {}", vm_id,
               "no task group takes it");
  }));
}

}  // namespace

std::optional<std::string> VmImportAreaProcessParams::validate() const {
  if (!item.empty()) return std::nullopt;
  return fmt::format(R"(item: Validation error: length [{{"min": Number(1), "value": String({})}}])",
                     json(item).dump());
}

boost::asio::awaitable<frame::MethodResult> vm_import_area_process(frame::RouteContext& ctx,
                                                                   VmImportAreaProcessParams p) {
  ImportRun run{.src_fs = p.item, .regen = p.regen_IDs.value_or(false), .cluster_id = ctx.config().cluster_id};
  auto row = co_await prepare(ctx, run);
  if (!row) co_return unexpected(std::move(row.error()));

  // Begin and commit failures say which; every other failure is the step's own error, and the
  // abandoned transaction leaves nothing of the VM.
  enum class Stage { NotStarted, BodyFailed, BodyDone } stage = Stage::NotStarted;
  auto written = co_await ctx.db.tx([&](db::Tx& tx) -> Result<void, std::variant<db::DbError, DispatcherError>> {
    auto r = write_import(tx, run);
    stage = r ? Stage::BodyDone : Stage::BodyFailed;
    if (!r) return unexpected(std::variant<db::DbError, DispatcherError>(std::move(r.error())));
    return {};
  });
  if (!written) {
    auto& failure = written.error();
    if (auto* own = std::get_if<DispatcherError>(&failure)) co_return unexpected(std::move(*own));
    const auto& text = std::get<db::DbError>(failure).text();
    co_return unexpected(db_error(stage == Stage::NotStarted ? fmt::format("txn begin: {}", text) : fmt::format("txn commit: {}", text)));
  }

  // Registered before anything else is awaited: from the commit on, every way out but a relayed
  // rename takes the VM back, a passed deadline or a cancellation included.
  frame::UndoToken taken_back = take_back_on_failure(ctx, run.vm_id);

  co_await register_backup_snapshot(ctx, run, *row);

  const std::string rpc_id = power::rpc_id_of(ctx);
  const json agent_params{{"dst_fs", run.dst_fs}, {"nodeId", run.pool_node}, {"src_fs", run.src_fs},
                          {"src_guid", run.root_guid}};
  const json body = publish::agent_request_body(rpc_id, "filesystems-rename", agent_params);
  auto message = publish::build_storage_command(ctx.config(), run.pool_node, rpc_id, body);
  if (!message) co_return unexpected(std::move(message.error()));
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = std::string(kMethod),
                      .hw_version = 4,
                      .api_version = 4,
                      .vm_id = run.vm_id,
                      .params = json{{"dst_fs", run.dst_fs}, {"src_fs", run.src_fs}, {"vm_id", run.vm_id}},
                      .jobs_required = 1,
                      .pool_guid = run.pool_guid,
                      .pool_name = run.pool_name};
  // The job names the one node whose agent may answer.
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(kMethod),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = 1,
                        .node_list = {std::to_string(run.pool_node)}};
  const publish::AgentRequestMessage sent = *message;
  auto relayed = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                    frame::AgentCommand{frame::AgentPool::Storage, std::move(*message)});
  if (!relayed) co_return unexpected(std::move(relayed.error()));
  taken_back.dismiss();
  publish::log_storage_command(sent, run.pool_node, rpc_id, body);
  NLOG_INFO(kLogTarget, "vm-import-area-process: rpc_id={} vm_id={} pool={} node={} → relayed", rpc_id, run.vm_id,
            run.pool_name, run.pool_node);
  co_return frame::Relayed{};
}

const frame::RouteRow kVmImportAreaProcessRoute =
    frame::route<&vm_import_area_process>("vm-import-area-process", kLogTarget);

}  // namespace ndd::methods::vm
