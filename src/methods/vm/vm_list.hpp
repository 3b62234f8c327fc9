// vm-list: the VMs the caller may see, one summary entry each, optionally of one vDC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::db {
class Row;
class Tx;
struct DbError;
}  // namespace ndd::db

namespace ndd::methods::vm {

struct VmListParams {
  std::optional<nlohmann::json> objective;  // present and not null: the object form, whatever the value
  std::optional<std::int32_t> vdc;          // only this vDC; 1 or more

  static constexpr auto kFields = params::record<VmListParams>(
      "VmListParams", params::field("objective", &VmListParams::objective), params::field("vdc", &VmListParams::vdc));
  std::optional<std::string> validate() const;
};

// Privilege 1100 or 1112 opens the list; 1112 adds `node` and `rstart` to every entry.
inline constexpr std::int32_t kVmListPrivilege = 1100;
inline constexpr std::int32_t kVmListNodePrivilege = 1112;

boost::asio::awaitable<frame::MethodResult> vm_list(frame::RouteContext& ctx, VmListParams params);
// Its route row, "vm-list".
extern const frame::RouteRow kVmListRoute;

// ---- The listing query ------------------------------------------------------------------------

struct VmListQuery {
  std::string sql;
  std::vector<std::int32_t> values;  // $1, $2, ...
};

// Unrestricted: every VM, or those of `vdc`. Restricted: the VMs of the vDCs the user holds a vDC
// scope row for (and of `vdc` among them); node columns are constant then.
VmListQuery build_vm_list_sql(bool unrestricted, std::int32_t uid, std::optional<std::int32_t> vdc);

struct VmListRow {
  std::int32_t vdc_id = 0;
  std::int32_t vm_id = 0;
  std::string vm_name;
  std::int32_t vm_status = 0;
  std::int32_t admin_status = 0;
  std::int32_t oper_status = 0;
  std::int64_t oper_status_ts = 0;
  std::int32_t os_type = 0;
  std::optional<std::string> os_profile;  // UUID text
  std::int32_t cpu_count = 0;
  std::int64_t memory_count = 0;
  std::optional<std::int16_t> hw_version;
  std::optional<bool> locked;
  std::optional<bool> create_completed;
  bool nvme = false;
  std::int64_t storage_provisioned = 0;
  std::optional<std::string> address;
  std::optional<std::string> address_v6;  // comma-joined
  std::string pool;
  std::int32_t vcpu_class = 0;
  std::int32_t service = 0;
  std::optional<bool> gi_object;
  std::int64_t modified = 0;
  std::int64_t incarnation = 0;
  std::optional<std::int32_t> current_node;
  std::int32_t remotely_started = 0;

  static Result<VmListRow, db::DbError> decode(const db::Row& row, std::string_view prefix);
};

Result<std::vector<VmListRow>, db::DbError> fetch_vm_list(db::Tx& tx, const VmListQuery& query);

// One entry of the reply; `objective_form` writes an absent hw_version as 0 instead of null.
nlohmann::json vm_list_entry(const VmListRow& row, bool with_node, bool objective_form);

}  // namespace ndd::methods::vm
