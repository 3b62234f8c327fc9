// The VM agent's read-out of a running VM's configuration ("vms-configuration", sent by
// vm-check-configuration): the configuration the database says the VM should have is built as a
// flat map of bhyve configuration keys, the agent's read-out flattened into the same kind of map,
// and the two compared key by key. The client gets {"meta": {"fetched_at"}, "mismatch_count",
// "status"} or an error (-4940 … -4945); every outcome is logged and audited, a finished
// comparison is cached for ten seconds and a node that cannot read configurations out is
// remembered for five minutes. Tag VI_REPLY_CHECK_CONFIG.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::db::entities::vm {
struct VmGetV4InternalRow;
struct VmV4InternalPortRow;
struct VmV4InternalDiskRow;
}  // namespace ndd::db::entities::vm

namespace ndd::callbacks::vm::handlers {

inline constexpr std::string_view kConfigCheckLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::vi::handlers::vm_check_config";

// Configuration key to value, keys in byte order.
using ConfigMap = std::map<std::string, std::string>;

// What the agent's reply says.
struct ConfigItems {
  nlohmann::json object;  // the configuration read out
};
struct VmNotRunning {};
struct FeatureNotSupported {};
struct MalformedReply {
  std::string reason;
};
using ConfigReadout = std::variant<ConfigItems, VmNotRunning, FeatureNotSupported, MalformedReply>;

// An error with a code other than 0 is malformed ("agent error code=<c> message='<m>'"); an error
// whose message contains "not running" or "stopped" is a VM not running; any other error a missing
// feature. Else the first object of /result/item, /result/data, /result; else malformed
// ("missing result.item").
ConfigReadout classify_config_reply(const nlohmann::json& reply);

// Each member under its key; arrays and objects below it as "<key>.<index>" / "<key>.<member>"
// (empty ones as "[]" / "{}"), null, booleans and numbers as their JSON text, texts as they are.
ConfigMap flatten_config_items(const nlohmann::json& object);

// Left out of the comparison: keys beginning "gc.", "uefi.vars" or "pci.0.29.0.tcp", or ending
// ".password", ".secret" or ".key".
bool is_ignored_config_key(std::string_view key);

// What the database says the VM's configuration should be.
ConfigMap build_expected_vm_config(const db::entities::vm::VmGetV4InternalRow& vm,
                                   const std::vector<db::entities::vm::VmV4InternalPortRow>& ports,
                                   const std::vector<db::entities::vm::VmV4InternalDiskRow>& disks);

struct ConfigComparison {
  std::string status;  // "match" or "mismatch"
  std::uint32_t mismatch_count = 0;
};
// Over the union of keys not ignored: a key missing on one side or with other bytes counts.
ConfigComparison compare_config_maps(const ConfigMap& actual, const ConfigMap& expected);
// One line per mismatching key: "<key>: actual=Some(\"…\") expected=None".
std::vector<std::string> config_diff_lines(const ConfigMap& actual, const ConfigMap& expected);

// More flattened keys than this are refused (-4944).
inline constexpr std::size_t kMaxConfigKeys = 2000;

// "vm-check-configuration": the comparison's answer once the command's last reply is in.
boost::asio::awaitable<Completion> handle_check_config_reply(const AgentReply& in);

}  // namespace ndd::callbacks::vm::handlers
