/*
 * Gives a network port its IPv4 and IPv6 addresses and returns them with the port and switch
 * names. The names are read first, because their row also tells whether the address pool is
 * managed externally, which decides how the IPv4 address is checked and recorded. IPv4 is handled
 * before IPv6, and each address is inserted as soon as it passes its checks. The flavour, Create
 * or AddNic, selects the error values, the locking and the moment of the gateway check. A failure
 * returns at once with earlier inserts still pending in the transaction, so the caller has to roll
 * back.
 */
#include "db/entities/network/addresses.hpp"

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "db/entities/network/admission.hpp"
#include "db/entities/network/entity.hpp"
#include "db/entities/network/ipv6_alloc.hpp"
#include "db/entities/network/ipv6_gap.hpp"
#include "db/entities/network/models.hpp"
#include "db/tx.hpp"
#include "error/vm.hpp"

namespace ndd::db::entities::network {

using error::DispatcherError;
using error::VmError;

// Both names are required, while the flag and the network type may be NULL; the address steps
// treat a NULL flag as false.
Result<ValePortNameRow, DbError> ValePortNameRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return ValePortNameRow{field<std::string>(row, p, "port_name"), field<std::string>(row, p, "vale_switch_name"),
                           field<std::optional<bool>>(row, p, "ext_managed_ippool"),
                           field<std::optional<std::int32_t>>(row, p, "network_type_id")};
  });
}

namespace {

// S3/S4: the network values that go with an IPv4 address.
struct NetworkGatewayRow {
  // NULL when the network has no gateway; the gateway check then has nothing to compare and
  // passes.
  std::optional<std::string> default_gw;
  std::optional<std::int32_t> net_mask;
  std::optional<std::string> ci_netmask;
  std::optional<std::string> net_cidr;

  static Result<NetworkGatewayRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] {
      return NetworkGatewayRow{field<std::optional<std::string>>(row, p, "default_gw"),
                               field<std::optional<std::int32_t>>(row, p, "net_mask"),
                               field<std::optional<std::string>>(row, p, "ci_netmask"),
                               field<std::optional<std::string>>(row, p, "net_cidr")};
    });
  }
};

// S5: the next free pool address with the network's values.
struct NextAddressRow {
  // Required, unlike the other columns: the statement gives a row only when it found a free
  // address.
  std::string an_address;
  std::optional<std::string> gw;
  std::optional<std::int32_t> net_mask;
  std::optional<std::string> ci_netmask;
  std::optional<std::string> net_cidr;

  static Result<NextAddressRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] {
      return NextAddressRow{field<std::string>(row, p, "an_address"), field<std::optional<std::string>>(row, p, "gw"),
                            field<std::optional<std::int32_t>>(row, p, "net_mask"),
                            field<std::optional<std::string>>(row, p, "ci_netmask"),
                            field<std::optional<std::string>>(row, p, "net_cidr")};
    });
  }
};

// Result of the containment test made while an externally managed address is inserted; NULL is
// taken as not contained.
struct AddrValidRow {
  std::optional<bool> valid_addr;
  static Result<AddrValidRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return AddrValidRow{field<std::optional<bool>>(row, p, "valid_addr")}; });
  }
};

// Whether an IPv6 address lies inside the network's prefix; NULL is taken as outside.
struct ContainedRow {
  std::optional<bool> contained;
  static Result<ContainedRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return ContainedRow{field<std::optional<bool>>(row, p, "contained")}; });
  }
};

// Bounds the list of one request: eight addresses pass and nine are refused. Addresses the port
// already holds are not counted.
constexpr std::size_t kMaxIpv6PerPort = 8;

// Wraps a text in the flavour's general failure, so that shared steps need not branch on the
// flavour for each message.
DispatcherError general(PortAddressFlavour f, std::string text) {
  return f == PortAddressFlavour::Create ? DispatcherError(VmError::CreateVmGenerationFailed(std::move(text)))
                                         : DispatcherError(VmError::AddNicCreateFailed(std::move(text)));
}

// A statement's single row read by the step's rule; the database error on failure.
template <class R, class... Args>
Result<std::optional<R>, DbError> query_first(Tx& tx, std::string_view sql, const Args&... args) {
  // Callers test two levels: a failed result is a database error, while an empty optional means
  // the statement gave no row.
  auto rows = tx.query(sql, args...);
  if (!rows) return unexpected(rows.error());
  return decode_first<R>(*rows);
}

// Whether a failed insert was refused by one of the named unique constraints.
bool refused_by(const DbError& e, std::initializer_list<std::string_view> constraints) {
  // The constraint name has to match too, so a unique violation of some other constraint is not
  // reported as an address in use.
  if (!e.is_unique_violation()) return false;
  for (auto c : constraints)
    if (e.constraint == c) return true;
  return false;
}

}  // namespace

// For network 17 and port 203, type 4 gives port vmbridge_4_17:203 on switch vmbridge_4_17, and
// type 2 gives vale_2_17:203 on vale_2_17. A port that belongs to another network gives no row.
constexpr std::string_view kSelectPortName =
    "SELECT "
    "CASE WHEN i.network_type_id = 4 THEN 'vmbridge_' || i.network_type_id || '_' || i.id || ':' || p.id "
    "ELSE 'vale_' || i.network_type_id || '_' || i.id || ':' || p.id END AS port_name, "
    "CASE WHEN i.network_type_id = 4 THEN 'vmbridge_' || i.network_type_id || '_' || i.id "
    "ELSE 'vale_' || i.network_type_id || '_' || i.id END AS vale_switch_name, "
    "i.ext_managed_ippool, i.network_type_id "
    "FROM network.network_instance i, network.vale_port p "
    "WHERE p.network_id = i.id AND i.id = $1 AND p.id = $2";
// Finds the network through the allocation's port, not through the allocation's own network
// column.
constexpr std::string_view kCountAddressAllocations =
    "SELECT count(a.id) AS cnt FROM network.ippool_port_allocations a, network.vale_port p, "
    "network.network_instance i WHERE a.port = p.id AND p.network_id = i.id AND a.address = $1::inet AND i.id = $2";
// Gives a row only when the address is listed in the network's pool, so one read both checks
// membership and fetches the network values.
constexpr std::string_view kSelectPoolAddressValues =
    "SELECT host(n.default_gw) AS default_gw, masklen(n.net_cidr) AS net_mask, "
    "host(netmask(n.net_cidr)) AS ci_netmask, n.net_cidr::text AS net_cidr "
    "FROM network.network_instance n, network.ippool_blockaddr ba "
    "WHERE n.id = $1 AND ba.an_address = $2::inet AND ba.network_id = n.id";
// The same columns without the pool condition, for an externally managed network, where the
// address enters the pool only with the insert that follows.
constexpr std::string_view kSelectNetworkAddressValues =
    "SELECT host(n.default_gw) AS default_gw, masklen(n.net_cidr) AS net_mask, "
    "host(netmask(n.net_cidr)) AS ci_netmask, n.net_cidr::text AS net_cidr "
    "FROM network.network_instance n WHERE n.id = $1";
// The first free pool address in numeric order (host()::inet drops any stored prefix length),
// never the network's gateway.
constexpr std::string_view kSelectNextAddress =
    "WITH next_address AS ("
    "SELECT host(b.an_address) AS an_address FROM network.ippool_blockaddr b "
    "LEFT OUTER JOIN network.ippool_port_allocations p ON b.network_id = p.network AND b.an_address = p.address "
    "WHERE b.network_id = $1 AND p.address IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM network.network_instance g "
    "WHERE g.id = $1 AND host(g.default_gw) = host(b.an_address)) "
    "ORDER BY host(b.an_address)::inet LIMIT 1) "
    "SELECT na.an_address, host(n.default_gw) AS gw, masklen(n.net_cidr) AS net_mask, "
    "host(netmask(n.net_cidr)) AS ci_netmask, n.net_cidr::text AS net_cidr "
    "FROM next_address na, network.network_instance n WHERE n.id = $2";
// Shared by IPv4 and IPv6; the ::inet cast accepts either family.
constexpr std::string_view kInsertAllocation =
    "INSERT INTO network.ippool_port_allocations (port, address, network) VALUES ($1, $2::inet, $3)";
// PostgreSQL runs both inserts to the end even though the final SELECT reads only addr_valid. The
// rows are therefore written even when valid_addr is false, and the caller has to undo them by
// rolling back. If either insert fails, the whole statement fails and neither row stays.
constexpr std::string_view kInsertExtManagedAddress =
    "WITH addr_valid AS (SELECT $1::cidr >> $2::inet AS valid_addr), "
    "blockaddr_add AS (INSERT INTO network.ippool_blockaddr (network_id, an_address) VALUES ($3, $4::inet)), "
    "ippool_port_alloc_add AS (INSERT INTO network.ippool_port_allocations (port, address, network) "
    "VALUES ($5, $6::inet, $7)) "
    "SELECT valid_addr FROM addr_valid";
// The << operator means strictly inside, so a value equal to the whole prefix is not contained. A
// network without an IPv6 prefix gives no row.
constexpr std::string_view kSelectIpv6Contained =
    "SELECT ($1::inet << net_cidr_v6) AS contained FROM network.network_instance WHERE id = $2 AND net_cidr_v6 IS NOT NULL";
// A row means reserved; its value is never looked at, only its presence.
constexpr std::string_view kSelectIpv6Reserved =
    "SELECT true AS found FROM network.ippool_reserved_v6 WHERE network_id = $1 AND an_address = $2::inet LIMIT 1";
// Compares as inet, so different spellings of one IPv6 address match the same allocation.
constexpr std::string_view kSelectIpv6Allocated =
    "SELECT true AS found FROM network.ippool_port_allocations WHERE network = $1 AND address = $2::inet LIMIT 1";

namespace {

// Step 3: the IPv4 address, recorded. `values` is filled as the address becomes known.
Result<void, DispatcherError> assign_ipv4(Tx& tx, PortAddressFlavour f, std::int32_t network_id,
                                          std::int32_t port_id, const std::optional<std::string>& requested,
                                          bool ext_managed, PortAddressValues& values) {
  const bool create = f == PortAddressFlavour::Create;
  if (requested) {
    const std::string& addr = *requested;
    // Looks for an existing allocation first, to give a clear message; the unique constraint at
    // the insert still decides between concurrent requests.
    auto count = query_first<CountRow>(tx, kCountAddressAllocations, addr, network_id);
    if (!count) return unexpected(general(f, count.error().text()));
    if (*count && (*count)->cnt > 0)
      return unexpected(general(
          f, fmt::format("The address {} allocated already within IP-pool of Network ID == {}", addr, network_id)));
    values.address = addr;
    // An externally managed network must not be asked for a pool row, since the address is added
    // to the pool only further down. For other networks an address outside the pool gives no row
    // and is refused.
    auto net = ext_managed ? query_first<NetworkGatewayRow>(tx, kSelectNetworkAddressValues, network_id)
                           : query_first<NetworkGatewayRow>(tx, kSelectPoolAddressValues, network_id, addr);
    if (!net) return unexpected(general(f, net.error().text()));
    if (!*net)
      return unexpected(
          general(f, fmt::format("User-defined address {} is absent at IP-pool of network {}", addr, network_id)));
    values.gw = (*net)->default_gw;
    values.net_mask = (*net)->net_mask;
    values.ci_netmask = (*net)->ci_netmask;
    values.net_cidr = (*net)->net_cidr;
  } else {
    // The automatic choice picks from addresses already in the pool, whereas this kind of network
    // receives them from the request, so an address must be given.
    if (ext_managed)
      return unexpected(general(
          f, fmt::format("Network ID=={} has ext_managed_ippool flag set so exact address should be used", network_id)));
    // The network id is passed twice: $1 limits the pool search and $2 selects the network's
    // values.
    auto next = query_first<NextAddressRow>(tx, kSelectNextAddress, network_id, network_id);
    if (!next) return unexpected(general(f, next.error().text()));
    // No row means that each pool address is allocated or is the gateway, or that the pool holds
    // no address.
    if (!*next)
      return unexpected(general(f, fmt::format("IP-pool of network ID == {} has been depleted", network_id)));
    values.address = (*next)->an_address;
    values.gw = (*next)->gw;
    values.net_mask = (*next)->net_mask;
    values.ci_netmask = (*next)->ci_netmask;
    values.net_cidr = (*next)->net_cidr;
  }

  // Both branches above have set the address or returned, so the dereference holds; the reference
  // stays valid because values.address is not assigned again.
  const std::string& addr = *values.address;
  if (ext_managed) {
    // The address is repeated for $2, $4 and $6, and the network id for $3 and $7, as the
    // containment test and the two inserts each take their own parameters.
    auto valid = query_first<AddrValidRow>(tx, kInsertExtManagedAddress, values.net_cidr.value_or(""), addr,
                                           network_id, addr, port_id, addr, network_id);
    const auto cidr_mismatch = [&] {
      return general(f, fmt::format("The address {} doesn't match network CIDR {}", addr, values.net_cidr.value_or("?")));
    };
    if (!valid) {
      // Either constraint means that the address is taken: the first guards the pool list, the
      // second the allocations.
      if (refused_by(valid.error(), {NetworkIppoolBlockaddrRow::kUniqueIndex,
                                     NetworkIppoolPortAllocationsRow::kUniqueAddress})) {
        return unexpected(general(f, create ? fmt::format("The address {} is used already at IPpool of network {}",
                                                          addr, network_id)
                                            : fmt::format("The address {} is used already at IPpool of network", addr)));
      }
      return unexpected(general(f, create ? fmt::format("Internal error while expanding IPpool: {}", valid.error().text())
                                          : valid.error().text()));
    }
    if (!*valid) return unexpected(create ? cidr_mismatch() : general(f, "ext_managed ippool insert returned no result"));
    // At this point the statement has already inserted the pool row and the allocation, so this
    // refusal relies on the caller's rollback to remove them.
    if (!(*valid)->valid_addr.value_or(false)) return unexpected(cidr_mismatch());
  } else {
    auto inserted = tx.execute(kInsertAllocation, port_id, addr, network_id);
    if (!inserted) {
      // Reached when another transaction recorded the same address after the check or the choice
      // above.
      if (refused_by(inserted.error(), {NetworkIppoolPortAllocationsRow::kUniqueAddress}))
        return unexpected(
            general(f, fmt::format("The address {} is used already at IPpool of network {}", addr, network_id)));
      return unexpected(general(f, create ? fmt::format("IP-pool allocation failed: {}", inserted.error().text())
                                          : inserted.error().text()));
    }
  }
  return {};
}

// Step 4.1: the requested IPv6 addresses, each checked and recorded before the next.
Result<void, DispatcherError> assign_requested_ipv6(Tx& tx, PortAddressFlavour f, std::int32_t network_id,
                                                    std::int32_t port_id, const std::vector<std::string>& texts) {
  const bool create = f == PortAddressFlavour::Create;
  // The size and duplicate checks cover the whole list before the first statement, so a list
  // refused here has inserted no IPv6 row.
  if (texts.size() > kMaxIpv6PerPort)
    return unexpected(create ? DispatcherError(VmError::CreateIpv6LimitExceeded())
                             : DispatcherError(VmError::AddNicIpv6LimitExceeded()));
  // The views point into texts, which outlives the set. The comparison is by spelling: 2001:db8::1
  // and 2001:db8:0::1 both pass here, and the second is then refused as already allocated, because
  // the first was inserted before its turn.
  std::set<std::string_view> seen;
  for (const auto& t : texts) {
    if (!seen.insert(t).second)
      return unexpected(create ? DispatcherError(VmError::CreateIpv6Duplicate(t))
                               : DispatcherError(VmError::AddNicIpv6Duplicate(t)));
  }
  const auto db_error = [](const DbError& e) { return DispatcherError(VmError::AddNicCreateFailed(e.text())); };
  for (const auto& t : texts) {
    // The format is checked before any query, so that malformed text gets its own error instead of
    // failing in the ::inet cast.
    if (!parse_ipv6(t))
      return unexpected(create ? DispatcherError(VmError::CreateIpv6BadFormat(t))
                               : DispatcherError(VmError::AddNicIpv6BadFormat(t)));
    auto contained = query_first<ContainedRow>(tx, kSelectIpv6Contained, t, network_id);
    if (!contained) return unexpected(db_error(contained.error()));
    // A missing row, which stands for an unknown network or one without an IPv6 prefix, is refused
    // like an address outside the prefix.
    if (!*contained || !(*contained)->contained.value_or(false))
      return unexpected(create ? DispatcherError(VmError::CreateIpv6NotInPool(t))
                               : DispatcherError(VmError::AddNicIpv6NotInPool(t)));
    // Reserved addresses are kept in a separate table, so the allocation check below would not
    // find them.
    auto reserved = query_first<FoundRow>(tx, kSelectIpv6Reserved, network_id, t);
    if (!reserved) return unexpected(db_error(reserved.error()));
    if (*reserved)
      return unexpected(create ? DispatcherError(VmError::CreateIpv6Reserved(t))
                               : DispatcherError(VmError::AddNicIpv6Reserved(t)));
    auto allocated = query_first<FoundRow>(tx, kSelectIpv6Allocated, network_id, t);
    if (!allocated) return unexpected(db_error(allocated.error()));
    if (*allocated)
      return unexpected(create ? DispatcherError(VmError::CreateIpv6AlreadyAllocated(t))
                               : DispatcherError(VmError::AddNicIpv6AlreadyAllocated(t)));
    // Inserting inside the loop lets the allocation check of the next address see this one.
    if (auto inserted = tx.execute(kInsertAllocation, port_id, t, network_id); !inserted)
      return unexpected(db_error(inserted.error()));
  }
  return {};
}

// Step 5: a requested address equal to the gateway of a type 2 network is refused.
Result<void, DispatcherError> check_default_gw(PortAddressFlavour f, const PortAddressValues& v,
                                               const std::optional<std::int32_t>& network_type_id) {
  if (v.address && v.gw && *v.address == *v.gw && network_type_id == 2)
    return unexpected(general(f, fmt::format("The address {} is used already as default GW at this network", *v.address)));
  return {};
}

}  // namespace

namespace detail {

// Does the work behind the public function of the same name, with a hook that runs between reading
// the names and the first lock or insert. Input is normalised first, then come names, hook, lock
// for AddNic, IPv4 and IPv6. The returned value is complete only on success. Automatically
// allocated and requested IPv6 addresses are recorded in the database but not copied into the
// result.
Result<AssignedPortAddresses, DispatcherError> assign_port_addresses(
    Tx& tx, PortAddressFlavour f, std::int32_t network_id, std::int32_t port_id, std::optional<std::string> address,
    std::optional<std::vector<std::string>> address_v6, bool skip_v4, bool skip_v6,
    const std::optional<InetValue>& net_cidr_v6,
    const std::function<Result<void, DispatcherError>()>& after_names) {
  const bool create = f == PortAddressFlavour::Create;
  // An address of nothing but spaces counts as absent and leads to the automatic choice, or to the
  // exact-address error on an externally managed network.
  if (address) {
    auto trimmed = trim_unicode_space(*address);
    address = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  }
  // An empty list asks for automatic allocation, just like no list; only skip_v6 leaves IPv6 out.
  if (address_v6 && address_v6->empty()) address_v6.reset();

  AssignedPortAddresses out;
  auto names = query_first<ValePortNameRow>(tx, kSelectPortName, network_id, port_id);
  if (!names) return unexpected(general(f, names.error().text()));
  // No row means that the port does not exist or does not belong to this network.
  if (!*names) return unexpected(general(f, create ? "Port name undefined" : "No rows for vale port name query"));
  out.names = std::move(**names);
  // A NULL flag selects the ordinary pool path.
  const bool ext_managed = out.names.ext_managed_ippool.value_or(false);
  // An empty function is skipped. An error from the hook is passed on unchanged, before any
  // address has been written.
  if (after_names) {
    if (auto r = after_names(); !r) return unexpected(r.error());
  }

  // Must come before the address steps, because finding a free address and inserting it are
  // separate statements. Create continues without taking the lock here.
  if (!create) {
    if (auto lock = lock_network_ip_pool(tx, network_id); !lock) return unexpected(general(f, lock.error().text()));
  }

  // When skipped, a requested IPv4 address is ignored and out.v4 stays empty.
  if (!skip_v4) {
    if (auto r = assign_ipv4(tx, f, network_id, port_id, address, ext_managed, out.v4); !r) return unexpected(r.error());
    // AddNic checks the gateway before touching IPv6, so the gateway error wins when an IPv6
    // address is bad as well.
    if (!create) {
      if (auto r = check_default_gw(f, out.v4, out.names.network_type_id); !r) return unexpected(r.error());
    }
  }

  if (!skip_v6) {
    if (address_v6) {
      if (auto r = assign_requested_ipv6(tx, f, network_id, port_id, *address_v6); !r) return unexpected(r.error());
    } else {
      const auto flavour = create ? Ipv6AllocFlavour::Create : Ipv6AllocFlavour::AddNic;
      // The effective skip flag is set for a network without an IPv6 prefix; a caller that
      // passes none anyway finds the pool empty.
      if (!net_cidr_v6)
        return unexpected(create ? DispatcherError(VmError::CreateIpv6PoolExhausted())
                                 : DispatcherError(VmError::AddNicIpv6PoolExhausted()));
      // Asks for one address; the check above guarantees that the prefix is present.
      if (auto r = allocate_ipv6_auto(tx, network_id, port_id, *net_cidr_v6, 1, flavour); !r)
        return unexpected(r.error());
    }
  }

  // Create checks the gateway last, so an IPv6 error is reported ahead of a gateway conflict. The
  // IPv4 row is already inserted by then.
  if (create) {
    if (auto r = check_default_gw(f, out.v4, out.names.network_type_id); !r) return unexpected(r.error());
  }
  return out;
}

}  // namespace detail

// Runs the same steps with an empty hook; the by-value arguments are moved on, not copied.
Result<AssignedPortAddresses, DispatcherError> assign_port_addresses(
    Tx& tx, PortAddressFlavour flavour, std::int32_t network_id, std::int32_t port_id,
    std::optional<std::string> address, std::optional<std::vector<std::string>> address_v6, bool skip_v4,
    bool skip_v6, const std::optional<InetValue>& net_cidr_v6) {
  return detail::assign_port_addresses(tx, flavour, network_id, port_id, std::move(address), std::move(address_v6),
                                       skip_v4, skip_v6, net_cidr_v6, {});
}

}  // namespace ndd::db::entities::network
