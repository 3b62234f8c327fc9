/*
 * Takes a port off a machine in a fixed order: release its addresses in externally managed pools,
 * try to put the port on hold, and delete it when nothing was held. The overload taking a Tx does
 * this work; the one taking a pool wraps it in a transaction and turns begin and commit failures
 * into the same error type. Addresses come first because the query that finds them joins through
 * the assignment and allocation rows that the final step deletes.
 */
#include "db/entities/network/nic_removal.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/entities/network/entity.hpp"
#include "db/entities/network/models.hpp"
#include "db/pool.hpp"
#include "error/vm.hpp"

namespace ndd::db::entities::network {

using error::DispatcherError;
using error::VmError;

namespace {

struct NicExtManagedAddressRow {
  std::int32_t port_id = 0;
  std::int32_t network_id = 0;
  std::string address;

  static Result<NicExtManagedAddressRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] {
      return NicExtManagedAddressRow{field<std::int32_t>(row, p, "port_id"), field<std::int32_t>(row, p, "network_id"),
                                     field<std::string>(row, p, "address")};
    });
  }
};

struct HeldPortRow {
  std::int32_t port_id = 0;
  static Result<HeldPortRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return HeldPortRow{field<std::int32_t>(row, p, "port_id")}; });
  }
};

// The transaction's outcome: the body's own error, or the pool's (begin or commit) as DbError.
struct RemovalFailure {
  // One of the two is set, by whichever constructor ran, so a reader that finds error empty may
  // dereference pool.
  std::optional<DispatcherError> error;
  std::optional<DbError> pool;
  RemovalFailure(DispatcherError e) : error(std::move(e)) {}
  RemovalFailure(DbError e) : pool(std::move(e)) {}
};

}  // namespace

// A port whose network does not have ext_managed_ippool set, or that is not assigned to machine
// $1, gives no rows, and the delete loop then does nothing.
constexpr std::string_view kSelectExtManagedAddresses =
    "SELECT vpa.port_id AS port_id, i.id AS network_id, host(iba.an_address) AS address "
    "FROM vm.vale_port_assignment vpa, network.vale_port vp, network.network_instance i, "
    "network.ippool_port_allocations ipa, network.ippool_blockaddr iba "
    "WHERE vp.id = vpa.port_id AND vp.network_id = i.id AND vp.id = ipa.port AND i.id = ipa.network "
    "AND vp.network_id = iba.network_id AND i.id = iba.network_id AND ipa.network = iba.network_id "
    "AND ipa.address = iba.an_address "
    "AND vpa.machine_id = $1 AND vpa.port_id = $2 AND i.ext_managed_ippool "
    "ORDER BY 1, 2";
constexpr std::string_view kDeleteBlockaddr =
    "DELETE FROM network.ippool_blockaddr WHERE network_id = $1 AND an_address = $2::inet";
// The hold starts from the VM's own assignment of the port: a port of another VM is left alone.
constexpr std::string_view kHoldPort =
    "WITH holder AS (SELECT port_id FROM vm.snap_cfg_holder WHERE port_id = $1 GROUP BY port_id), "
    "h_assignment AS (UPDATE vm.vale_port_assignment SET on_hold = true "
    "WHERE machine_id = $2 AND port_id IN (SELECT port_id FROM holder) RETURNING port_id), "
    "h_vale_port AS (UPDATE network.vale_port SET on_hold = true WHERE id IN (SELECT port_id FROM h_assignment)), "
    "h_allocation AS (UPDATE network.ippool_port_allocations SET on_hold = true "
    "WHERE port IN (SELECT port_id FROM h_assignment)) "
    "SELECT port_id FROM h_assignment";
// The allocations and the port go only with the assignment of this VM that was removed.
constexpr std::string_view kRemovePort =
    "WITH rm_assignment AS (DELETE FROM vm.vale_port_assignment WHERE machine_id = $1 AND port_id = $2 "
    "RETURNING port_id), "
    "rm_allocation AS (DELETE FROM network.ippool_port_allocations WHERE port IN (SELECT port_id FROM rm_assignment)), "
    "rm_port AS (DELETE FROM network.vale_port WHERE id IN (SELECT port_id FROM rm_assignment)) "
    "UPDATE vm.machine SET modified = now() WHERE id = $3 AND EXISTS (SELECT 1 FROM rm_assignment)";

Result<void, DispatcherError> remove_vm_nic(Tx& tx, std::int32_t vm_id, std::int32_t port_id) {
  auto rows = tx.query(kSelectExtManagedAddresses, vm_id, port_id);
  if (!rows) return unexpected(DispatcherError(VmError::RemoveNicBlockaddrError()));
  auto blocked = decode_all<NicExtManagedAddressRow>(*rows);
  if (!blocked) return unexpected(DispatcherError(VmError::RemoveNicBlockaddrError()));
  for (const auto& b : *blocked) {
    if (auto d = tx.execute(kDeleteBlockaddr, b.network_id, b.address); !d)
      return unexpected(DispatcherError(VmError::RemoveNicBlockaddrError()));
  }

  // The port is bound first and the VM second, the reverse of the removal below; both are plain
  // integers, so a swap would compile. PostgreSQL runs the updating WITH parts to completion even
  // though the final select reads just one of them.
  auto held_rows = tx.query(kHoldPort, port_id, vm_id);
  if (!held_rows) return unexpected(DispatcherError(VmError::RemoveNicHoldError(held_rows.error().text())));
  auto held = decode_all<HeldPortRow>(*held_rows);
  if (!held) return unexpected(DispatcherError(VmError::RemoveNicHoldError(held.error().text())));
  // A returned row means the port was held, and stopping here keeps the delete from taking rows
  // that the snapshot configuration refers to. No row means either no holder or a port that is not
  // this VM's; in the second case the delete matches nothing.
  if (!held->empty()) return {};

  // vm_id is bound twice, for the assignment ($1) and for the machine ($3). Matching no assignment
  // is a success too, since the check is for a failed statement and not for a row count.
  if (auto rm = tx.execute(kRemovePort, vm_id, port_id, vm_id); !rm)
    return unexpected(DispatcherError(VmError::RemoveNicDeleteError(rm.error().text())));
  return {};
}

boost::asio::awaitable<Result<void, DispatcherError>> remove_vm_nic(PgPool& pool, std::int32_t vm_id,
                                                                   std::int32_t port_id) {
  // Set from inside the lambda by reference, it is the one sign that later tells a failed begin
  // from a failed commit.
  bool body_started = false;
  auto outcome = co_await pool.tx([&](Tx& tx) -> Result<void, RemovalFailure> {
    body_started = true;
    if (auto removed = remove_vm_nic(tx, vm_id, port_id); !removed)
      return unexpected(RemovalFailure(std::move(removed.error())));
    return {};
  });
  if (outcome) co_return Result<void, DispatcherError>{};
  auto& failure = outcome.error();
  // The body's error goes out unchanged and must be tested first, because pool is empty in that
  // case and is dereferenced below.
  if (failure.error) co_return unexpected(std::move(*failure.error));
  // The pool's own failure: before the body ran the transaction never began; after a body that
  // succeeded, only the commit is left.
  const auto text = failure.pool->text();
  co_return unexpected(DispatcherError(
      VmError::RemoveNicDeleteError(body_started ? fmt::format("txn commit: {}", text) : fmt::format("txn begin: {}", text))));
}

}  // namespace ndd::db::entities::network
