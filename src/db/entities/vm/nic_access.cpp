/*
 * Answers, for adding a NIC, removing one or working on an attached port, whether a user reaches a
 * VM and through which role, and stores a port's rate limit. Each lookup picks one of two queries:
 * the unrestricted one looks at the ids alone, the scoped one also needs a grant on the VM's vdc.
 * An empty result comes back as none and a failed query as the error, so callers must tell the two
 * apart. The rate limit update makes no access check of its own.
 */
#include "db/entities/vm/nic_access.hpp"

#include <string_view>

#include "db/entities/common.hpp"
#include "db/entities/vm/grants.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {

// The constant role_id gives this query the same columns as the scoped one, so a single decoding
// path serves both.
constexpr std::string_view kAddNicAccessUnrestricted =
    "SELECT\n"
    "    1 AS role_id,\n"
    "    m.id AS vm_id\n"
    "FROM\n"
    "    vm.machine m\n"
    "WHERE\n"
    "    m.id = $1";
// Numbering starts at $2 because the scoped call binds the user id as $1. grants_all is not
// defined in this text, so the select only runs once wrapped by kRoleScoped.
constexpr std::string_view kAddNicAccessScopedSelect =
    "SELECT\n"
    "    a.role_id AS role_id,\n"
    "    m.id AS vm_id\n"
    "FROM\n"
    "    grants_all a,\n"
    "    vm.machine m\n"
    "WHERE\n"
    "    m.id = $2 AND\n"
    "    a.vdc_id = m.vdc";
constexpr std::string_view kAddNicAccessScoped = kRoleScoped<kAddNicAccessScopedSelect>;

// The assignment join makes attachment a condition: an existing VM and an existing port that are
// not linked give no row.
constexpr std::string_view kRemoveNicAccessUnrestricted =
    "SELECT\n"
    "    1 AS role_id,\n"
    "    m.id AS vm_id,\n"
    "    vp.id AS port_id\n"
    "FROM\n"
    "    vm.machine m,\n"
    "    network.vale_port vp,\n"
    "    vm.vale_port_assignment pa\n"
    "WHERE\n"
    "    m.id = $1 AND\n"
    "    vp.id = $2 AND\n"
    "    pa.machine_id = m.id AND\n"
    "    pa.port_id = vp.id";
// The grant is matched on the VM's vdc, not on the port. For user 7, VM 42 and port 5 the values
// are $1 = 7, $2 = 42, $3 = 5, while the unrestricted form takes $1 = 42, $2 = 5.
constexpr std::string_view kRemoveNicAccessScopedSelect =
    "SELECT\n"
    "    a.role_id AS role_id,\n"
    "    m.id AS vm_id,\n"
    "    vp.id AS port_id\n"
    "FROM\n"
    "    grants_all a,\n"
    "    vm.machine m,\n"
    "    network.vale_port vp,\n"
    "    vm.vale_port_assignment pa\n"
    "WHERE\n"
    "    m.id = $2 AND\n"
    "    vp.id = $3 AND\n"
    "    a.vdc_id = m.vdc AND\n"
    "    pa.machine_id = m.id AND\n"
    "    pa.port_id = vp.id";
constexpr std::string_view kRemoveNicAccessScoped = kRoleScoped<kRemoveNicAccessScopedSelect>;

constexpr std::string_view kPortAccessUnrestricted =
    "SELECT\n"
    "    m.id AS vm_id,\n"
    "    1 AS role_id,\n"
    "    m.hw_version,\n"
    "    pa.slot,\n"
    "    m.status AS vm_status,\n"
    "    m.rhost\n"
    "FROM\n"
    "    vm.machine m,\n"
    "    vm.vale_port_assignment pa,\n"
    "    network.vale_port p\n"
    "WHERE\n"
    "    m.id = $1 AND\n"
    "    p.id = $2 AND\n"
    "    pa.machine_id = m.id AND\n"
    "    pa.port_id = p.id";
// Keep the column names in step with the unrestricted query, since both results are decoded by the
// same names.
constexpr std::string_view kPortAccessScopedSelect =
    "SELECT\n"
    "    m.id AS vm_id,\n"
    "    a.role_id AS role_id,\n"
    "    m.hw_version,\n"
    "    pa.slot,\n"
    "    m.status AS vm_status,\n"
    "    m.rhost\n"
    "FROM\n"
    "    grants_all a,\n"
    "    vm.machine m,\n"
    "    vm.vale_port_assignment pa,\n"
    "    network.vale_port p\n"
    "WHERE\n"
    "    m.id = $2 AND\n"
    "    p.id = $3 AND\n"
    "    a.vdc_id = m.vdc AND\n"
    "    pa.machine_id = m.id AND\n"
    "    pa.port_id = p.id";
constexpr std::string_view kPortAccessScoped = kRoleScoped<kPortAccessScopedSelect>;

// PostgreSQL runs a data-modifying WITH to completion even when the main statement never refers to
// it, so the limit and the VM's modified time change together or not at all.
constexpr std::string_view kUpdatePortRatelimit =
    "WITH rl_update AS (\n"
    "    UPDATE network.vale_port SET ratelimit_mbits = $1 WHERE id = $2\n"
    ")\n"
    "UPDATE vm.machine SET modified = now() WHERE id = $3";

}  // namespace

// None covers both a VM that does not exist and, when scoped, one whose vdc the user has no grant
// for; the result does not say which.
Result<std::optional<VmAddNicAccessRow>, DbError> fetch_vm_add_nic_access(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                         bool unrestricted) {
  // The lambda needs its explicit return type, as its returns (an error, nullopt and a row) have
  // different types and could not be deduced to one.
  return decoding([&]() -> Result<std::optional<VmAddNicAccessRow>, DbError> {
    auto rows =
        unrestricted ? tx.query(kAddNicAccessUnrestricted, vm_id) : tx.query(kAddNicAccessScoped, user_id, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return VmAddNicAccessRow{row->get<std::optional<std::int32_t>>("role_id"), row->get<std::int32_t>("vm_id")};
  });
}

Result<std::optional<VmRemoveNicAccessRow>, DbError> fetch_vm_remove_nic_access(Tx& tx, std::int32_t user_id,
                                                                               VmId vm_id, std::int32_t port_id,
                                                                               bool unrestricted) {
  return decoding([&]() -> Result<std::optional<VmRemoveNicAccessRow>, DbError> {
    auto rows = unrestricted ? tx.query(kRemoveNicAccessUnrestricted, vm_id, port_id)
                             : tx.query(kRemoveNicAccessScoped, user_id, vm_id, port_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    // Columns are read by name but the record is filled by position; vm_id and port_id are both
    // int32, so swapping them would still compile.
    return VmRemoveNicAccessRow{row->get<std::optional<std::int32_t>>("role_id"), row->get<std::int32_t>("vm_id"),
                                row->get<std::int32_t>("port_id")};
  });
}

Result<std::optional<VmPortAccessRow>, DbError> fetch_vm_port_access(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                     std::int32_t port_id, bool unrestricted) {
  return decoding([&]() -> Result<std::optional<VmPortAccessRow>, DbError> {
    auto rows = unrestricted ? tx.query(kPortAccessUnrestricted, vm_id, port_id)
                             : tx.query(kPortAccessScoped, user_id, vm_id, port_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    // Also none when the port exists but is not attached to this VM.
    if (!row) return std::nullopt;
    return VmPortAccessRow{row->get<std::int32_t>("vm_id"), row->get<std::optional<std::int32_t>>("role_id"),
                           row->get<std::optional<std::int16_t>>("hw_version"),
                           row->get<std::optional<std::int32_t>>("slot"), row->get<std::int32_t>("vm_status"),
                           row->get<std::optional<std::int32_t>>("rhost")};
  });
}

// An empty ratelimit_mbits is bound as NULL and clears the stored limit. Success means the
// statement ran; the number of rows changed is not looked at.
Result<void, DbError> update_port_ratelimit(Tx& tx, std::int32_t port_id, VmId vm_id,
                                            std::optional<std::int32_t> ratelimit_mbits) {
  // The values follow the placeholders, limit first, not the order of the function's own
  // parameters.
  auto r = tx.execute(kUpdatePortRatelimit, ratelimit_mbits, port_id, vm_id);
  if (!r) return unexpected(r.error());
  return {};
}

}  // namespace ndd::db::entities::vm
