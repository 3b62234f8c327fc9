/*
 * Turns an agent's read-out of a running VM's configuration into the client's answer on whether it
 * matches the database. Once the last reply is counted, the VM, its ports and disks are read and
 * an expected key/value map is built from them; the reply is classified, flattened into the same
 * dotted keys and compared with that map. Failures become JSON-RPC error documents, most of them
 * with a security event. A successful read is also logged, hashed, audited and cached, whether it
 * matches or not, and the client sees only the status and the mismatch count.
 */
#include "callbacks/vm/handlers/config_check.hpp"

#include <chrono>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "callbacks/vm/handlers/common.hpp"
#include "core/security/security_event.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "domain/vm/config_check.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/vm_item.hpp"
#include "security_log/security_log.hpp"
#include "stores/request_stores.hpp"
#include "stores/vm_check_cache.hpp"

namespace ndd::callbacks::vm::handlers {

using nlohmann::json;
using ::nivaro_observability::Level;
using SecurityEventType = core::security::SecurityEventType;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = kConfigCheckLogTarget;
constexpr std::string_view kTag = "VI_REPLY_CHECK_CONFIG";
constexpr std::string_view kOutcome = "vm-check-configuration outcome";

// Where a failure is also recorded as a security event, the event carries the same code as the
// client's answer.
constexpr std::int32_t kVmNotFound = -4940;
constexpr std::int32_t kVmNotRunning = -4941;
constexpr std::int32_t kFeatureNotSupported = -4943;
constexpr std::int32_t kTooManyKeys = -4944;
constexpr std::int32_t kInternal = -4945;

json error_document(std::string_view rpc_id, std::int32_t code, std::string message) {
  return {{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", rpc_id}, {"jsonrpc", "2.0"}};
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Uses the steady clock, so a change of the system time cannot distort the duration; unix_now is
// for the timestamp shown to the client.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

// U+0000–U+001F and U+007F–U+009F become a blank each; everything else stays as it is.
std::string blank_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      out += ' ';
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // In UTF-8 the range U+0080 to U+009F is 0xC2 plus a second byte, so both bytes are consumed
      // for one blank: C2 85 becomes a blank, while C2 A9 is kept.
      out += ' ';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A value as a diff line shows it: Some("…") with quotes, backslashes and control characters
// escaped, or None.
std::string shown(const ConfigMap& map, const std::string& key) {
  const auto it = map.find(key);
  // An absent key prints as None, while a key holding the text "None" prints as Some("None"), so
  // the two stay distinct in the log.
  if (it == map.end()) return "None";
  std::string out = "Some(\"";
  for (const char c : it->second) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  out += "\")";
  return out;
}

// Walks a JSON value down to its leaves and stores each as text under its dotted path:
// {"b":[true,5]} under key "a" gives a.b.0="true" and a.b.1="5". If two paths spell the same key,
// the later one overwrites the earlier.
void put(ConfigMap& map, const std::string& key, const json& value) {
  switch (value.type()) {
    case json::value_t::array:
      // An empty container has no leaves, so without its own entry the key would vanish from the
      // count and the comparison. Empty objects are handled likewise.
      if (value.empty()) {
        map[key] = "[]";
        return;
      }
      for (std::size_t i = 0; i < value.size(); ++i) put(map, key + "." + std::to_string(i), value[i]);
      return;
    case json::value_t::object:
      if (value.empty()) {
        map[key] = "{}";
        return;
      }
      for (const auto& [member, inner] : value.items()) put(map, key + "." + member, inner);
      return;
    case json::value_t::string: map[key] = value.get<std::string>(); return;
    // Numbers, booleans and null take their JSON spelling, so a boolean true and the text "true"
    // compare as equal. The replace handler keeps dump from throwing on invalid UTF-8.
    default: map[key] = value.dump(-1, ' ', false, json::error_handler_t::replace); return;
  }
}

// Slot 5 gives "pci.0.5.0", the prefix under which all keys of that device are compared.
std::string device(std::int32_t slot) { return fmt::format("pci.0.{}.0", slot); }

// The part of a dataset name after its last "/" (all of it without one).
std::string_view last_component(std::string_view name) {
  // "tank/vms/disk0" gives "disk0". The result is a view into the argument and must not outlive
  // it.
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The events of one reply: the job's user, the rpc_id, the VM's name; nothing of the caller.
domain::vm::VmCheckAuditContext reply_audit(const AgentReply& in, std::string vm_name) {
  domain::vm::VmCheckAuditContext audit;
  audit.vm_name = std::move(vm_name);
  audit.request_uid = in.rpc_id;
  // A job without a user is audited as user 0. The job pointer must be set here.
  audit.user_id = in.job->uid.value_or(0);
  return audit;
}

void record_failure(const AgentReply& in, const domain::vm::VmCheckAuditContext& audit, SecurityEventType type,
                    std::int32_t vm_id, std::int32_t code, std::string note,
                    std::optional<std::uint64_t> key_count = std::nullopt) {
  domain::vm::emit_vm_config_check_event(in.ctx.security_log.get(), audit, type, vm_id,
                                          {.key_count = key_count, .error_code = code, .note = std::move(note)});
}

// An empty `vm` means that the database has no such VM; ports and disks are then not read.
struct View {
  std::optional<vmdb::VmGetV4InternalRow> vm;
  std::vector<vmdb::VmV4InternalPortRow> ports;
  std::vector<vmdb::VmV4InternalDiskRow> disks;
};

// Reads the VM as its agent sees it; on a failed read the document answering it.
boost::asio::awaitable<std::variant<View, json>> read_view(const AgentReply& in, std::int32_t vm_id) {
  // Set inside the lambda to name the query that failed, since the database error alone does not
  // tell which step it came from.
  std::string failed;  // "<step>: <text>"
  auto read = co_await in.db.with_connection([&](db::Tx& tx) -> Result<View, db::DbError> {
    View view;
    auto vm = vmdb::fetch_vm_get_v4_internal(tx, 0, vm_id, true);
    if (!vm) {
      failed = "fetch_vm_get_v4_internal";
      return unexpected(std::move(vm.error()));
    }
    // A missing VM is a successful read with an empty view, so that the caller can answer "not
    // found" rather than an internal error.
    if (!*vm) return view;
    view.vm = std::move(**vm);
    auto ports = vmdb::fetch_vm_network_ports_internal(tx, vm_id);
    if (!ports) {
      failed = "fetch_vm_network_ports_internal";
      return unexpected(std::move(ports.error()));
    }
    view.ports = std::move(*ports);
    auto disks = vmdb::fetch_vm_disks_internal(tx, vm_id);
    if (!disks) {
      failed = "fetch_vm_disks_internal";
      return unexpected(std::move(disks.error()));
    }
    view.disks = std::move(*disks);
    return view;
  });
  if (read) co_return std::move(*read);
  // A connection that could not be had fails like the first read.
  if (failed.empty()) failed = "fetch_vm_get_v4_internal";
  // The database text goes to the log only; the client gets a general message.
  NLOG_ERROR(kLogTarget, "{}: {}: {}", kTag, failed, read.error().text());
  co_return error_document(in.rpc_id, kInternal, "Internal error");
}

// The answer to the read-out of `vm_id`.
boost::asio::awaitable<json> check_answer(const AgentReply& in, std::chrono::steady_clock::time_point started) {
  if (!in.vi->vm_id) {
    NLOG_ERROR(kLogTarget, "{}: ViRecord.vm_id is None for rpc_id={}", kTag, in.rpc_id);
    co_return error_document(in.rpc_id, kInternal, "Internal error: vm_id missing");
  }
  const std::int32_t vm_id = *in.vi->vm_id;
  auto read = co_await read_view(in, vm_id);
  if (auto* failed = std::get_if<json>(&read)) co_return std::move(*failed);
  View& view = std::get<View>(read);
  // The VM may have been deleted between the command and its reply. Its name is unknown by now, so
  // the event carries an empty one.
  if (!view.vm) {
    record_failure(in, reply_audit(in, ""), SecurityEventType::IntegrityVmConfigReadFailed, vm_id, kVmNotFound,
                   "vm_disappeared_during_check");
    co_return error_document(in.rpc_id, kVmNotFound, fmt::format("VM {} not found", vm_id));
  }
  const auto audit = reply_audit(in, view.vm->vm_name);
  const std::optional<std::int32_t> node = params_node_id(*in.vi);
  const ConfigMap expected = build_expected_vm_config(*view.vm, view.ports, view.disks);

  const ConfigReadout readout = classify_config_reply(in.body);
  if (std::holds_alternative<VmNotRunning>(readout)) {
    NLOG_WITH(Level::Info, kLogTarget,
              ({{"result", std::string("vm_not_running")},
                {"stage", std::string("callback")},
                {"elapsed_ms", elapsed_ms(started)},
                {"vm_id", std::int64_t{vm_id}},
                {"from_cache", false}}),
              "{}", kOutcome);
    record_failure(in, audit, SecurityEventType::IntegrityVmConfigReadSkipped, vm_id, kVmNotRunning,
                   "agent_reports_vm_not_running");
    co_return error_document(in.rpc_id, kVmNotRunning, fmt::format("VM with ID=={} is not running", vm_id));
  }
  if (std::holds_alternative<FeatureNotSupported>(readout)) {
    // Marking needs the node from the command's params. Without it the answer stays the same, but
    // no node is marked and the log line has no node_id.
    if (node) in.ctx.stores.check_unsupported_nodes().mark_check_unsupported(*node);
    if (node)
      NLOG_WITH(Level::Info, kLogTarget,
                ({{"result", std::string("feature_not_supported")},
                  {"stage", std::string("callback")},
                  {"elapsed_ms", elapsed_ms(started)},
                  {"vm_id", std::int64_t{vm_id}},
                  {"node_id", std::int64_t{*node}},
                  {"from_cache", false}}),
                "{}", kOutcome);
    else
      NLOG_WITH(Level::Info, kLogTarget,
                ({{"result", std::string("feature_not_supported")},
                  {"stage", std::string("callback")},
                  {"elapsed_ms", elapsed_ms(started)},
                  {"vm_id", std::int64_t{vm_id}},
                  {"from_cache", false}}),
                "{}", kOutcome);
    record_failure(in, audit, SecurityEventType::IntegrityVmConfigReadFailed, vm_id, kFeatureNotSupported,
                   "agent_feature_not_supported");
    co_return error_document(in.rpc_id, kFeatureNotSupported,
                             "VM agent does not support runtime configuration readout");
  }
  if (const auto* malformed = std::get_if<MalformedReply>(&readout)) {
    // The reason can contain text sent by the agent, so control characters are blanked before it
    // enters the event note and the answer.
    const std::string reason = blank_controls(malformed->reason);
    record_failure(in, audit, SecurityEventType::IntegrityVmConfigReadFailed, vm_id, kInternal,
                   "malformed_reply:" + reason);
    co_return error_document(in.rpc_id, kInternal, "malformed agent reply: " + reason);
  }

  const ConfigMap flat = flatten_config_items(std::get<ConfigItems>(readout).object);
  // The limit applies to flattened leaves, not to top-level members, and still counts "uuid". A
  // map of exactly kMaxConfigKeys entries is accepted.
  if (flat.size() > kMaxConfigKeys) {
    NLOG_WITH(Level::Info, kLogTarget,
              ({{"result", std::string("response_too_large")},
                {"stage", std::string("callback")},
                {"elapsed_ms", elapsed_ms(started)},
                {"vm_id", std::int64_t{vm_id}},
                {"key_count", std::uint64_t{flat.size()}},
                {"from_cache", false}}),
              "{}", kOutcome);
    record_failure(in, audit, SecurityEventType::IntegrityVmConfigReadFailed, vm_id, kTooManyKeys,
                   "response_too_large", flat.size());
    co_return error_document(in.rpc_id, kTooManyKeys,
                             fmt::format("VM agent reply contains too many keys ({})", flat.size()));
  }
  ConfigMap actual;
  // The expected map has no "uuid", so keeping it would add a mismatch to each check. It is left
  // out of the hash and the later key counts too.
  for (const auto& [key, value] : flat)
    if (key != "uuid") actual.emplace(key, blank_controls(value));

  const ConfigComparison compared = compare_config_maps(actual, expected);
  // The differing values go to the log only. Dumping with replacement matters because agent values
  // may hold invalid UTF-8, on which the default dump throws.
  if (compared.mismatch_count != 0) {
    // The lines as one list: ["<key>: actual=… expected=…", …].
    std::string diffs = json(config_diff_lines(actual, expected)).dump(-1, ' ', false, json::error_handler_t::replace);
    NLOG_WITH(Level::Warn, kLogTarget,
              ({{"vm_id", std::int64_t{vm_id}},
                {"mismatch_count", std::uint64_t{compared.mismatch_count}},
                {"diffs", std::move(diffs)}}),
              "vm-check-configuration diff detail");
  }
  // The hash function gets the whole actual map, including keys that the comparison ignores.
  std::string hash = domain::vm::hash_vm_config_map(actual);
  NLOG_WITH(Level::Info, kLogTarget,
            ({{"result", std::string("success")},
              {"stage", std::string("callback")},
              {"elapsed_ms", elapsed_ms(started)},
              {"vm_id", std::int64_t{vm_id}},
              {"from_cache", false},
              {"status", compared.status},
              {"mismatch_count", std::uint64_t{compared.mismatch_count}},
              {"key_count", std::uint64_t{actual.size()}},
              {"actual_hash", hash}}),
            "{}", kOutcome);
  security_log::SecurityLog* const log = in.ctx.security_log.get();
  // Sent for each successful read-out, with the status as its note; a mismatch adds the violation
  // event below to it.
  domain::vm::emit_vm_config_check_event(log, audit, SecurityEventType::IntegrityVmConfigRead, vm_id,
                                          {.key_count = actual.size(),
                                           .mismatch_count = compared.mismatch_count,
                                           .actual_hash = hash,
                                           .note = compared.status});
  if (compared.mismatch_count != 0)
    domain::vm::emit_vm_config_violation_event(log, audit, vm_id, compared.mismatch_count, hash, false, node);
  // Only successful read-outs get here, since each failure has returned earlier; a mismatch is
  // cached as well.
  in.ctx.stores.check_results().cache_config_check_result(
      vm_id, stores::CachedCheckOutcome{.status = compared.status,
                                        .actual_hash = hash,
                                        .fetched = std::chrono::steady_clock::now(),
                                        .key_count = actual.size(),
                                        .mismatch_count = compared.mismatch_count});
  co_return json{{"id", in.rpc_id},
                 {"jsonrpc", "2.0"},
                 {"result",
                  {{"code", 1},
                   {"data",
                    {{"meta", {{"fetched_at", unix_now()}}},
                     {"mismatch_count", compared.mismatch_count},
                     {"status", compared.status}}}}}};
}

}  // namespace

// An "error" member decides the outcome even when a "result" is present. Only without one is the
// reply searched for configuration items.
ConfigReadout classify_config_reply(const json& reply) {
  if (reply.is_object() && reply.contains("error")) {
    const json& error = reply.at("error");
    // An error that is no object, or lacks a usable code and message, keeps code 0 and an empty
    // text and so ends as FeatureNotSupported.
    std::int64_t code = 0;
    std::string message;
    if (error.is_object()) {
      if (const auto it = error.find("code"); it != error.end()) {
        // An integer within 64 signed bits; anything else (a fraction, a text, more) counts as 0.
        if (it->is_number_unsigned()) {
          // A larger value does not fit the signed code and leaves it at 0.
          if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            code = static_cast<std::int64_t>(it->get<std::uint64_t>());
        } else if (it->is_number_integer()) {
          code = it->get<std::int64_t>();
        }
      }
      if (const auto it = error.find("message"); it != error.end() && it->is_string()) message = it->get<std::string>();
    }
    // A code other than 0 wins over the text: "vm is not running" with code 0 means VmNotRunning,
    // but with code 5 it is a malformed reply that quotes both.
    if (code != 0) return MalformedReply{fmt::format("agent error code={} message='{}'", code, message)};
    if (message.find("not running") != std::string::npos || message.find("stopped") != std::string::npos)
      return VmNotRunning{};
    return FeatureNotSupported{};
  }
  // Tried from the innermost wrapper outwards. Taking "result" first would put "item." or "data."
  // before each key, and nothing would match the expected map. A plain result object is the last
  // resort, even an empty one.
  for (const json* candidate :
       {json_at(reply, {"result", "item"}), json_at(reply, {"result", "data"}), json_at(reply, {"result"})})
    if (candidate && candidate->is_object()) return ConfigItems{*candidate};
  return MalformedReply{"missing result.item"};
}

// Top-level members start without a prefix; anything but an object gives an empty map.
ConfigMap flatten_config_items(const json& object) {
  ConfigMap out;
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) put(out, key, value);
  return out;
}

// Keys left out of the comparison on either side: they raise no mismatch and appear in no diff
// line, but still count towards the key limit and key_count. The suffixes include their dot, so a
// key named just "password" is compared.
bool is_ignored_config_key(std::string_view key) {
  return key.starts_with("gc.") || key.starts_with("uefi.vars") || key.starts_with("pci.0.29.0.tcp") ||
         key.ends_with(".password") || key.ends_with(".secret") || key.ends_with(".key");
}

// Builds the map that the flattened reply must equal. Keys and values are compared as exact text
// and a key on one side only is a mismatch, so each entry added here must be one the agent really
// reports, spelled the same way.
ConfigMap build_expected_vm_config(const vmdb::VmGetV4InternalRow& vm,
                                   const std::vector<vmdb::VmV4InternalPortRow>& ports,
                                   const std::vector<vmdb::VmV4InternalDiskRow>& disks) {
  ConfigMap e;
  // SMBIOS, ACPI and x86.
  e["bios.vendor"] = "SmartDC Nivaro bhyve";
  e["bios.version"] = "14.0";
  e["bios.release_date"] = "10/17/2021";
  e["board.manufacturer"] = "FreeBSD";
  e["board.product_name"] = "BHYVE";
  e["board.version"] = "1.0";
  // This is the literal text "None", which the agent has to report; leaving the key out would be a
  // mismatch.
  for (const char* key : {"board.serial_number", "board.asset_tag", "board.location"}) e[key] = "None";
  e["chassis.manufacturer"] = "FreeBSD";
  e["chassis.version"] = "1.0";
  for (const char* key : {"chassis.serial_number", "chassis.asset_tag", "chassis.sku"}) e[key] = "None";
  e["system.family_name"] = "Virtual Machine";
  e["system.manufacturer"] = "Nivaro";
  e["system.product_name"] = "SmartDC Nivaro bhyve";
  e["system.version"] = "14.0";
  for (const char* key : {"system.serial_number", "system.sku"}) e[key] = "None";
  for (const char* key : {"acpi_tables", "acpi_tables_in_memory", "x86.strictmsr", "x86.vmexit_on_hlt"}) e[key] = "true";
  // The fixed devices.
  e["pci.0.0.0.device"] = "hostbridge";
  e["pci.0.28.0.device"] = "virtio-rnd";
  e["pci.0.30.0.device"] = "xhci";
  e["pci.0.30.0.slot.1.device"] = "tablet";
  e["pci.0.31.0.device"] = "lpc";
  // The VM itself.
  e["name"] = std::to_string(vm.vm_id);
  e["cores"] = std::to_string(vm.cpu_count);
  // The stored number is written as it is, with no unit conversion, so the agent must report the
  // same unit.
  e["memory.size"] = std::to_string(vm.memory_count);
  // Without a stored value no key is expected, and a boot ROM reported by the agent then counts as
  // a mismatch.
  if (vm.uefi) e["lpc.bootrom"] = *vm.uefi;
  e["lpc.fwcfg"] = "bhyve";
  e["lpc.com1.path"] = fmt::format("/dev/nmdm{}A", vm.vm_id);
  e["lpc.com2.path"] = fmt::format("/dev/nmdm{}ciA", vm.vm_id);
  if (vm.balloon_slot) e[device(*vm.balloon_slot) + ".device"] = "virtio-balloon";
  // The frame buffer.
  e["pci.0.29.0.device"] = "fbuf";
  e["pci.0.29.0.w"] = "800";
  e["pci.0.29.0.h"] = "600";
  // is_ignored_config_key skips this key, so its value never affects the result.
  if (vm.vnc_host && vm.ncp_port) e["pci.0.29.0.tcp"] = fmt::format("{}:{}", *vm.vnc_host, *vm.ncp_port);
  for (const auto& port : ports) {
    // Without a slot there is no device prefix to put the keys under, so the port adds nothing.
    if (!port.slot) continue;
    const std::string p = device(*port.slot);
    e[p + ".device"] = "virtio-net";
    if (port.port_mac) e[p + ".mac"] = *port.port_mac;
    if (port.address) e[p + ".ip"] = *port.address;
    // Expected only when the guard is explicitly off. With the guard on or unset, a reported
    // ip_filter_disable is a mismatch.
    if (port.ip_guard && !*port.ip_guard) e[p + ".ip_filter_disable"] = "1";
    // An MTU of 1500 or none expects no key at all, while 9000 expects "9000".
    if (port.mtu && *port.mtu != 1500) e[p + ".mtu"] = std::to_string(*port.mtu);
    e[p + ".backend"] = "netgraph";
    // For port 12 of VM 7 these are hook "vmlink12", peerhook "link12" and socket "vm7_12".
    e[p + ".hook"] = fmt::format("vmlink{}", port.port_id);
    e[p + ".peerhook"] = fmt::format("link{}", port.port_id);
    e[p + ".socket"] = fmt::format("vm{}_{}", vm.vm_id, port.port_id);
    if (port.vale_switch_name) e[p + ".path"] = *port.vale_switch_name + ":";
  }
  for (const auto& disk : disks) {
    const std::string p = device(disk.slot);
    // The device type follows the VM's nvme flag alone, whether the storage behind it is remote or
    // local.
    e[p + ".device"] = vm.nvme ? "nvme" : "virtio-blk";
    // All three conditions are needed for a disk reached over the network; if one is missing, the
    // local volume is expected instead.
    if (vm.remotely_started != 0 && disk.nvmf_inet && vm.guest_json) {
      e[p + ".nvmf"] = "true";
      e[p + ".trtype"] = "tcp";
      e[p + ".adrfam"] = "IPv4";
      e[p + ".traddr"] = *disk.nvmf_inet;
      e[p + ".trsvcid"] = std::to_string(publish::kNvmfServicePort);
      // The VM id is padded to nine digits: VM 42 with disk "tank/disk0" gives the prefix followed
      // by "000000042.disk0".
      e[p + ".subnqn"] = fmt::format("{}{:09}.{}", publish::kNqnPrefix, vm.vm_id, last_component(disk.name));
      e[p + ".dpdk_core_mask"] = "0x1";
      e[p + ".backend"] = "nvmf";
    } else {
      e[p + ".path"] = "/dev/zvol/" + disk.name;
      // The key and its form depend on the device: nvme has the logical size alone, "512" by
      // default, and virtio-blk has logical and physical, "512/4096" by default.
      if (vm.nvme)
        e[p + ".sectsz"] = std::to_string(disk.sector_logical.value_or(512));
      else
        e[p + ".sectorsize"] =
            fmt::format("{}/{}", disk.sector_logical.value_or(512), disk.sector_physical.value_or(4096));
      e[p + ".backend"] = "block";
    }
  }
  return e;
}

namespace {

// Calls f(key) for every key of either map that counts and whose values differ, in key order.
template <class F>
void for_each_mismatch(const ConfigMap& actual, const ConfigMap& expected, F f) {
  auto a = actual.begin();
  auto e = expected.begin();
  // Walks both maps in step, which works only because they are sorted alike. With actual keys a, c
  // and expected keys b, c it visits a and b as one-sided, then compares the values of c.
  while (a != actual.end() || e != expected.end()) {
    const std::string* key;
    bool differs;
    if (e == expected.end() || (a != actual.end() && a->first < e->first)) {
      // The pointer stays valid after the iterator moves on, because neither map is changed during
      // the walk.
      key = &a->first;
      differs = true;
      ++a;
    } else if (a == actual.end() || e->first < a->first) {
      key = &e->first;
      differs = true;
      ++e;
    } else {
      key = &a->first;
      differs = a->second != e->second;
      ++a;
      ++e;
    }
    // Filtering here, in the walk shared by the counter and the diff lines, keeps the mismatch
    // count equal to the number of lines.
    if (differs && !is_ignored_config_key(*key)) f(*key);
  }
}

}  // namespace

ConfigComparison compare_config_maps(const ConfigMap& actual, const ConfigMap& expected) {
  ConfigComparison out;
  for_each_mismatch(actual, expected, [&](const std::string&) { ++out.mismatch_count; });
  // Two empty maps, or maps that differ only in ignored keys, are a "match".
  out.status = out.mismatch_count == 0 ? "match" : "mismatch";
  return out;
}

std::vector<std::string> config_diff_lines(const ConfigMap& actual, const ConfigMap& expected) {
  std::vector<std::string> out;
  for_each_mismatch(actual, expected, [&](const std::string& key) {
    out.push_back(fmt::format("{}: actual={} expected={}", key, shown(actual, key), shown(expected, key)));
  });
  return out;
}

// Counts the reply and builds the answer only when the count completes. The clock starts before
// the counting, so elapsed_ms covers this last reply's handling, not the wait for the agents.
boost::asio::awaitable<Completion> handle_check_config_reply(const AgentReply& in) {
  const auto started = std::chrono::steady_clock::now();
  auto counted = co_await count_vi_reply(in);
  if (!counted) co_return Completion::fail(std::move(counted.error()));
  NLOG_DEBUG(kLogTarget, "{}: processed={}/{}", kTag, counted->processed, counted->required);
  // Earlier replies of the command leave the job open; what they contain is not examined here
  // beyond the failure that count_vi_reply keeps.
  if (!counted->completes()) co_return Completion::leave({});
  json answer = co_await check_answer(in, started);
  NLOG_INFO(kLogTarget, "{}: completing", kTag);
  // The journal keeps 3, whatever the agent answered, as for the other compute replies.
  Completion done = Completion::complete(std::move(answer), 3, kTag, {});
  // Only a client's job is journaled, but the VI record is removed in either case, as the command
  // has no replies left to count.
  done.journal = is_client_job(*in.job);
  done.remove_record = true;
  co_return done;
}

}  // namespace ndd::callbacks::vm::handlers
