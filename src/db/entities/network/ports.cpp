/*
 * Writes port rows, their assignments to a machine and their addresses, for a batch of new ports
 * or for one added to an existing machine. Both flows follow the same path: read the network,
 * settle which address families apply, choose a MAC, insert the port, then use the id that insert
 * returned for the assignment and the addresses. The network's IP pool lock is taken before the
 * vDC's address limit is checked, so concurrent calls on that network are counted one after the
 * other.
 */
#include "db/entities/network/ports.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/entities/network/addresses.hpp"
#include "db/entities/network/entity.hpp"
#include "db/tx.hpp"
#include "error/vm.hpp"

namespace ndd::db::entities::network {

using error::DispatcherError;
using error::VmError;

namespace {

constexpr std::string_view kNoMacPrefix = "Unable to identify MAC prefix";

// The stored slot: the requested one plus 4, in 32-bit arithmetic.
std::int32_t stored_slot(std::int32_t slot) {
  // Unsigned addition wraps, where signed overflow would be undefined: slot 0 gives 4, and
  // 2147483647 gives -2147483645.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(slot) + 4u);
}

struct MtuRow {
  std::optional<std::int32_t> mtu;
  static Result<MtuRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return MtuRow{field<std::optional<std::int32_t>>(row, p, "mtu")}; });
  }
};

}  // namespace

constexpr std::string_view kInsertValePort =
    "INSERT INTO network.vale_port (network_id, port_mac, ip_guard, ratelimit_mbits) VALUES ($1, $2::macaddr, $3, $4) "
    "RETURNING id";
constexpr std::string_view kSavepointPortMac = "SAVEPOINT port_mac";
constexpr std::string_view kReleasePortMac = "RELEASE SAVEPOINT port_mac";
// After an error PostgreSQL refuses further statements in the transaction until it goes back to a
// savepoint, so a new MAC cannot be drawn before this runs.
constexpr std::string_view kRollbackToPortMac = "ROLLBACK TO SAVEPOINT port_mac";

namespace {

struct InsertedPort {
  std::int32_t id = 0;
  std::string mac;
};

// Writes the port row. A made MAC that another transaction stored between our count and our
// insert is refused by the MAC index; the insert then goes back to its savepoint and a fresh
// MAC is drawn, within the same bound as the draws themselves. Failure: the text carried.
Result<InsertedPort, std::string> insert_port_row(Tx& tx, const NetworkPortInput& port, PortMac mac,
                                                  std::string_view prefix, const MacDraw& draw) {
  // The loop ends only through a return. The insert runs at most kMaxMacDraws times, because the
  // attempt that reaches the bound returns before another MAC is drawn.
  for (int attempt = 1;; ++attempt) {
    // A requested MAC gets no savepoint: it cannot be swapped for another, so its conflict is
    // final.
    if (mac.made) {
      if (auto sp = tx.exec(kSavepointPortMac); !sp) return unexpected(sp.error().text());
    }
    // ip_guard is stored as a boolean: 0 becomes false, and 1 or 2 becomes true.
    auto rows = tx.query(kInsertValePort, port.network_id, mac.text, port.ip_guard != 0, port.ratelimit_mbits);
    if (!rows) {
      const auto& e = rows.error();
      // A retry needs all three: a made MAC, a unique violation, and the MAC index as the
      // constraint that failed. For anything else a new MAC would not help, and the text goes to
      // the caller with the transaction still in its failed state.
      if (!mac.made || !e.is_unique_violation() || e.constraint != NetworkValePortRow::kUniqueMac)
        return unexpected(e.text());
      if (auto back = tx.exec(kRollbackToPortMac); !back) return unexpected(back.error().text());
      if (attempt >= kMaxMacDraws) return unexpected(fmt::format("no free port MAC found in {} draws", kMaxMacDraws));
      auto again = generate_port_mac(tx, prefix, draw);
      if (!again) return unexpected(std::move(again.error()));
      mac.text = std::move(*again);
      continue;
    }
    if (mac.made) {
      if (auto rel = tx.exec(kReleasePortMac); !rel) return unexpected(rel.error().text());
    }
    // The outer result tells a decoding failure, the inner optional a missing row.
    auto id = decode_first<InsertedIdRow>(*rows);
    if (!id) return unexpected(id.error().text());
    if (!*id) return unexpected(std::string("INSERT vale_port returned no row"));
    return InsertedPort{(*id)->id, std::move(mac.text)};
  }
}

}  // namespace

constexpr std::string_view kInsertPortAssignment =
    "INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES ($1, $2, $3)";
constexpr std::string_view kSelectNetworkMtu = "SELECT mtu FROM network.network_instance WHERE id = $1";

Result<std::vector<CreatedVmPort>, DispatcherError> create_vm_ports(Tx& tx, std::uint16_t cluster_id,
                                                                   std::int32_t vm_id, std::int32_t vdc_id,
                                                                   const std::vector<NetworkPortInput>& requests,
                                                                   const MacDraw& draw) {
  const auto failed = [](std::string text) { return unexpected(DispatcherError(VmError::CreateVmGenerationFailed(std::move(text)))); };
  const auto prefix = mac_prefix(cluster_id);
  if (!prefix) return failed(std::string(kNoMacPrefix));
  std::vector<CreatedVmPort> out;
  out.reserve(requests.size());

  // Every network's pool lock before the first port, in one global order.
  std::vector<std::int32_t> networks;
  // Requests for networks 7, 3 and 7 lock 3 and then 7, each once.
  for (const auto& r : requests) networks.push_back(r.network_id);
  std::sort(networks.begin(), networks.end());
  networks.erase(std::unique(networks.begin(), networks.end()), networks.end());
  for (const auto id : networks) {
    if (auto lock = lock_network_ip_pool(tx, id); !lock) return failed(lock.error().text());
  }

  for (const auto& req : requests) {
    // Checked again for each port, after the earlier ports of this batch have written their rows
    // in the same transaction, where the check can see them.
    if (auto limit = check_addr_limit(tx, vdc_id, req.network_id); !limit) return unexpected(limit.error());

    auto network = find_by_key<NetworkNetworkInstanceRow>(tx, {req.network_id});
    if (!network) return failed(network.error().text());
    if (!*network) return failed(fmt::format("network_instance id={} not found", req.network_id));

    auto skips = check_port_address_families(req, **network);
    if (!skips) return unexpected(DispatcherError(VmError::PortAddressFamilyConflict(skips.error())));

    auto mac = resolve_port_mac(tx, req, **network, PortFlow::CreateVmPorts, *prefix, draw);
    if (!mac) return failed(mac.error());

    auto port = insert_port_row(tx, req, std::move(*mac), *prefix, draw);
    if (!port) return failed(port.error());

    // The database gets the shifted slot and the returned CreatedVmPort the requested one: slot 1
    // is stored as 5 and reported as 1.
    if (auto a = tx.execute(kInsertPortAssignment, vm_id, port->id, stored_slot(req.slot)); !a)
      return failed(a.error().text());

    // Filled by read_mtu, which assign_port_addresses receives as a callback; it stays empty if
    // the callback does not run, if the network row is absent or if its mtu is NULL.
    std::optional<std::int32_t> mtu;
    auto read_mtu = [&]() -> Result<void, DispatcherError> {
      auto rows = tx.query(kSelectNetworkMtu, req.network_id);
      if (!rows) return unexpected(DispatcherError(VmError::CreateVmGenerationFailed(rows.error().text())));
      auto row = decode_first<MtuRow>(*rows);
      if (!row) return unexpected(DispatcherError(VmError::CreateVmGenerationFailed(row.error().text())));
      if (*row) mtu = (*row)->mtu;
      return {};
    };
    auto addresses = detail::assign_port_addresses(tx, PortAddressFlavour::Create, req.network_id, port->id,
                                                   req.address, req.address_v6, skips->skip_v4, skips->skip_v6,
                                                   (*network)->net_cidr_v6, read_mtu);
    if (!addresses) return unexpected(addresses.error());

    auto& v4 = addresses->v4;
    out.push_back(CreatedVmPort{.port_id = port->id,
                                .network_id = req.network_id,
                                .slot = req.slot,
                                .mac = std::move(port->mac),
                                .vale_switch_name = std::move(addresses->names.vale_switch_name),
                                .address = std::move(v4.address),
                                .gw = std::move(v4.gw),
                                .net_mask = v4.net_mask,
                                .ci_netmask = std::move(v4.ci_netmask),
                                .net_cidr = std::move(v4.net_cidr),
                                .mtu = mtu,
                                .ratelimit_mbits = req.ratelimit_mbits,
                                .ip_guard = req.ip_guard});
  }
  return out;
}

// Held until the transaction ends. Two VMs whose texts hash alike merely wait for each other.
constexpr std::string_view kLockVmNicSlot = "SELECT pg_advisory_xact_lock(hashtext('vm_nic_slot_' || $1::text))";
// IS NOT TRUE counts both false and NULL as in use, while a port on hold leaves its slot free for
// a new NIC.
constexpr std::string_view kSelectSlotTaken =
    "SELECT true AS found FROM vm.vale_port_assignment WHERE machine_id = $1 AND slot = $2 AND on_hold IS NOT TRUE "
    "LIMIT 1";
// The insert in the WITH part runs although the update does not refer to it, so one statement
// writes the assignment and touches the machine.
constexpr std::string_view kInsertNicAssignment =
    "WITH add_assignment AS (INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES ($1, $2, $3)) "
    "UPDATE vm.machine SET modified = now() WHERE id = $4";

Result<AddedNic, DispatcherError> add_vm_nic(Tx& tx, std::uint16_t cluster_id, std::int32_t vm_id,
                                             std::int32_t vdc_id, const NetworkPortInput& nic, const MacDraw& draw) {
  const auto failed = [](std::string text) { return unexpected(DispatcherError(VmError::AddNicCreateFailed(std::move(text)))); };

  // Must come before the slot is read: without it two additions could both find the slot free and
  // both insert.
  if (auto lock = tx.exec(kLockVmNicSlot, vm_id); !lock) return failed(fmt::format("advisory lock: {}", lock.error().text()));

  // The lookup uses the stored form, the error the requested one: a NIC asking for slot 0 is
  // looked up as 4 and refused as 0.
  const std::int32_t slot = stored_slot(nic.slot);
  auto rows = tx.query(kSelectSlotTaken, vm_id, slot);
  if (!rows) return failed(rows.error().text());
  auto taken = decode_first<FoundRow>(*rows);
  if (!taken) return failed(taken.error().text());
  if (*taken) return unexpected(DispatcherError(VmError::AddNicSlotOccupied(nic.slot)));

  const auto prefix = mac_prefix(cluster_id);
  if (!prefix) return failed(std::string(kNoMacPrefix));

  auto network = find_by_key<NetworkNetworkInstanceRow>(tx, {nic.network_id});
  if (!network) return failed(network.error().text());
  if (!*network) return failed(fmt::format("network_instance id={} not found", nic.network_id));

  auto skips = check_port_address_families(nic, **network);
  if (!skips) return unexpected(DispatcherError(VmError::PortAddressFamilyConflict(skips.error())));

  // An address of white space alone counts as none requested, and so does an empty IPv6 list
  // below.
  std::optional<std::string> address;
  if (nic.address) {
    auto trimmed = trim_unicode_space(*nic.address);
    if (!trimmed.empty()) address.emplace(trimmed);
  }
  std::optional<std::vector<std::string>> address_v6;
  if (nic.address_v6 && !nic.address_v6->empty()) address_v6 = nic.address_v6;

  // The limit is checked under the pool lock, counting what this NIC takes, so that concurrent
  // additions and creations on the network cannot pass it together.
  if (auto lock = lock_network_ip_pool(tx, nic.network_id); !lock) return failed(lock.error().text());
  // One for IPv4 unless skipped; for IPv6 the length of the list, capped at 8, or one when no list
  // was given. Ten IPv6 addresses with IPv4 count as 1 + 8 = 9, no addresses requested as 1 + 1 =
  // 2, both families skipped as 0.
  const std::int64_t incoming =
      (skips->skip_v4 ? 0 : 1) +
      (skips->skip_v6 ? 0 : address_v6 ? std::min<std::int64_t>(static_cast<std::int64_t>(address_v6->size()), 8) : 1);
  if (auto limit = check_addr_limit(tx, vdc_id, nic.network_id, incoming); !limit) return unexpected(limit.error());

  auto mac = resolve_port_mac(tx, nic, **network, PortFlow::AddVmNic, *prefix, draw);
  if (!mac) return failed(mac.error());

  auto port = insert_port_row(tx, nic, std::move(*mac), *prefix, draw);
  if (!port) return failed(port.error());

  if (auto a = tx.execute(kInsertNicAssignment, vm_id, port->id, slot, vm_id); !a) return failed(a.error().text());

  auto addresses = assign_port_addresses(tx, PortAddressFlavour::AddNic, nic.network_id, port->id, address,
                                         address_v6, skips->skip_v4, skips->skip_v6, (*network)->net_cidr_v6);
  if (!addresses) return unexpected(addresses.error());

  auto& v4 = addresses->v4;
  return AddedNic{.port_id = port->id,
                  .slot = nic.slot,
                  .port_mac = std::move(port->mac),
                  .address = std::move(v4.address),
                  .gw = std::move(v4.gw),
                  .net_mask = v4.net_mask,
                  .ci_netmask = std::move(v4.ci_netmask),
                  .net_cidr = std::move(v4.net_cidr)};
}

}  // namespace ndd::db::entities::network
