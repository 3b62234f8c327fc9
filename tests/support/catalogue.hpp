// The 207 client methods as data: what each wire name takes and who serves it. The route table
// (router/route_table.hpp) holds a row only for the methods whose handler is built; this list is
// the whole client API, routed or not, which the suites and the route fuzz target check the rows
// and the reply areas' tables against.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace nivaro_test {

// How a method's decoder reads the request's `params`.
enum class Decoding : std::uint8_t {
  Common,        // absent/null as {}, object by key, array by position; string/number/bool fail
  Required,      // as Common, but absent or null fails with the method area's own error
  Object,        // must be an object; anything else fails with the area's error
  ObjectOrNone,  // absent/null as {}; any other non-object fails "params must be an object"
  HandRead,      // keys looked up one by one, failures with the area's own texts and codes
  RefuseAbsent,  // absent or null refused with the area's error, then the record's own rule
};

enum class MethodArea : std::uint8_t {
  Vm,                     // VM methods
  TenantStorageNetwork,   // tenant, tenant storage, unified storage and network methods
  EdgeNodeCluster,        // edge router, node and disk, cluster and storage methods
  ImageUserRoleSecurity,  // OS image and library, user, role and security methods
};

struct MethodEntry {
  std::string_view name;    // the wire name, exact
  std::string_view record;  // the parameter record; empty for "net-set", whose record is {id, params}
  std::span<const std::string_view> keys;  // JSON keys in field order (empty: a record without fields)
  Decoding decoding = Decoding::Common;
  MethodArea area = MethodArea::Vm;
  std::string_view module;       // the handler's module below the log root, "methods::vm::vm_list"
  std::string_view key_alias{};  // a second spelling of the first key ("nodeId" of "pools-get")
};

// Every method, grouped by area as the route tables list them.
std::span<const MethodEntry> method_catalogue() noexcept;

// The entry of `name` (exact match), or nullptr.
const MethodEntry* find_catalogued(std::string_view name) noexcept;

// The field that a key of the vm-migrate parameter object selects (0 to 5 in field order), or
// none: any other key, a misspelt one included, is skipped.
std::optional<std::size_t> match_vm_migrate_key(std::string_view key) noexcept;

}  // namespace nivaro_test
