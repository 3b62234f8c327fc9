// Putting back one VM setting that a method wrote before its agent applied it: each statement
// writes the previous value only while the row still holds the value the method wrote, so a
// value written since by another request stays. One statement per setting, on the caller's
// handle; each result is whether a row changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

// balloon_bytes_req back to `prev` while it is not distinct from `applied` (absent is NULL on both
// sides); `modified` stays.
Result<bool, DbError> revert_vm_balloon_bytes_req(Tx& tx, VmId vm_id, std::optional<std::int64_t> prev,
                                                  std::optional<std::int64_t> applied);

// cpu_priority back to `prev` (and `modified` stamped) while it equals `applied`; a NULL column
// never matches.
Result<bool, DbError> revert_vm_cpu_priority(Tx& tx, VmId vm_id, std::int32_t prev, std::int32_t applied);

// The same for vcpu_class.
Result<bool, DbError> revert_vm_vcpu_class(Tx& tx, VmId vm_id, std::int32_t prev, std::int32_t applied);

// The label (ud_name) of the VM disk dataset (type 3) with that guid, a decimal number in text
// bound as numeric, back to `prev` while it is not distinct from `applied`.
Result<bool, DbError> revert_disk_ud_name(Tx& tx, std::string_view guid, const std::optional<std::string>& prev,
                                          const std::optional<std::string>& applied);

// The port's ratelimit_mbits back to `prev` while it is not distinct from `applied`, and in the
// same statement the VM's `modified` stamped when the port went back. True only when the VM row
// was stamped: a missing VM still has its port written back, yet gives false.
Result<bool, DbError> revert_vale_port_ratelimit(Tx& tx, VmId vm_id, std::int32_t port_id,
                                                 std::optional<std::int32_t> prev,
                                                 std::optional<std::int32_t> applied);

}  // namespace ndd::db::entities::vm
