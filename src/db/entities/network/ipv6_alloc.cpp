/*
 * Picks free IPv6 addresses for a port and records them. The prefix is first reduced to its usable
 * range by arithmetic alone, so an unusable one fails before any statement runs. Then the order is
 * fixed: take the network's advisory lock, read the reserved and allocated addresses, sort them,
 * let select_ipv6_gap_fill choose the lowest free ones, and insert one row per address. The steps
 * share the caller's transaction, which holds the lock until it ends and so keeps the next
 * allocation waiting until these rows are committed or rolled back.
 */
#include "db/entities/network/ipv6_alloc.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "db/entities/network/ipv6_gap.hpp"
#include "db/entities/network/models.hpp"
#include "db/tx.hpp"
#include "error/vm.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::db::entities::network {

namespace obs = ::nivaro_observability;
using error::DispatcherError;
using error::VmError;

namespace {

// The flavour changes only which VmError is built here and in already_allocated; the allocation
// itself runs the same way for both.
DispatcherError pool_exhausted(Ipv6AllocFlavour f) {
  return f == Ipv6AllocFlavour::Create ? DispatcherError(VmError::CreateIpv6PoolExhausted())
                                       : DispatcherError(VmError::AddNicIpv6PoolExhausted());
}

DispatcherError already_allocated(Ipv6AllocFlavour f, std::string address) {
  return f == Ipv6AllocFlavour::Create ? DispatcherError(VmError::CreateIpv6AlreadyAllocated(std::move(address)))
                                       : DispatcherError(VmError::AddNicIpv6AlreadyAllocated(std::move(address)));
}

std::string address_list(const std::vector<Ipv6Number>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) out += ", ";
    out += format_ipv6(addresses[i]);
  }
  return out + "]";
}

}  // namespace

// The lock belongs to the transaction, so there is no unlock call and none may be added before the
// inserts are committed. It holds off only code that takes the same key. Two networks whose keys
// hash to the same number merely wait for each other.
constexpr std::string_view kLockIpv6Alloc = "SELECT pg_advisory_xact_lock(hashtext('ipv6_alloc_net_' || $1::text))";
// UNION ALL may return an address twice, when it is both reserved and allocated; the selection
// skips the repeat. host() drops the prefix length, leaving a bare address for parse_ipv6.
constexpr std::string_view kSelectIpv6Avoid =
    "SELECT host(an_address)::text AS addr FROM network.ippool_reserved_v6 WHERE network_id = $1 "
    "UNION ALL "
    "SELECT host(address)::text AS addr FROM network.ippool_port_allocations WHERE network = $1 AND family(address) = 6";
constexpr std::string_view kInsertIpv6Allocation =
    "INSERT INTO network.ippool_port_allocations (port, address, network) VALUES ($1, $2::inet, $3)";

Result<void, DispatcherError> allocate_ipv6_auto(Tx& tx, std::int32_t network_id, std::int32_t port_id,
                                                 const InetValue& cidr, std::size_t count, Ipv6AllocFlavour flavour) {
  NLOG_WITH(obs::Level::Info, kLogTarget,
            ({{"port_id", std::int64_t{port_id}},
              {"network_id", std::int64_t{network_id}},
              {"count", static_cast<std::uint64_t>(count)},
              {"cidr", cidr.to_string()}}),
            "starting automatic ipv6 allocation");
  // Asking for nothing succeeds before the prefix is looked at, so a port that needs no address
  // passes even with an IPv4 CIDR, and no lock is taken.
  if (count == 0) {
    NLOG_DEBUG(kLogTarget, "requested ipv6 allocation count is zero");
    return {};
  }
  const auto base_address = cidr.v6 ? parse_ipv6(cidr.address) : std::nullopt;
  if (!base_address) {
    NLOG_WITH(obs::Level::Error, kLogTarget, ({{"cidr", cidr.to_string()}}), "non-ipv6 cidr passed into ipv6 allocator");
    return unexpected(pool_exhausted(flavour));
  }

  const unsigned prefix = cidr.prefix_len;
  const unsigned host_bits = 128 - prefix;
  // `range` is the mask of the host bits and also the offset of the last address: a /120 gives 8
  // host bits and a range of 255. A /0 is handled apart because shifting a 128-bit number by 128
  // is undefined.
  const Ipv6Number range = host_bits >= 128 ? ~Ipv6Number{0} : (Ipv6Number{1} << host_bits) - 1;
  // Clearing the host bits lets the CIDR be written with a host address: fd00::5/64 has the base
  // fd00::.
  const Ipv6Number network_base = *base_address & ~range;
  NLOG_WITH(obs::Level::Debug, kLogTarget,
            ({{"prefix", std::uint64_t{prefix}},
              {"host_bits", std::uint64_t{host_bits}},
              {"range", u128_decimal(range)},
              {"network_base", format_ipv6(network_base)}}),
            "calculated ipv6 allocation range");
  // At least one address must remain between the first and the last. A /127 has range 1 and a /128
  // range 0, so both stop here; a /126 has range 3 and leaves base + 1 and base + 2.
  if (range < 2) {
    NLOG_WITH(obs::Level::Warn, kLogTarget, ({{"range", u128_decimal(range)}}), "ipv6 pool too small");
    return unexpected(pool_exhausted(flavour));
  }
  const Ipv6Number cidr_start = network_base + 1;
  const Ipv6Number cidr_end = network_base + range - 1;
  NLOG_WITH(obs::Level::Debug, kLogTarget,
            ({{"cidr_start", format_ipv6(cidr_start)}, {"cidr_end", format_ipv6(cidr_end)}}),
            "usable ipv6 allocation range computed");

  // The avoid list must be read under the lock, so that it holds every address committed by the
  // allocation before ours.
  NLOG_WITH(obs::Level::Debug, kLogTarget, ({{"network_id", std::int64_t{network_id}}}),
            "acquiring advisory lock for ipv6 allocation");
  if (auto lock = tx.exec(kLockIpv6Alloc, network_id); !lock) {
    NLOG_WITH(obs::Level::Error, kLogTarget,
              ({{"error", lock.error().text()}, {"network_id", std::int64_t{network_id}}}),
              "failed to acquire advisory lock");
    return unexpected(VmError::AddNicCreateFailed(lock.error().text()));
  }

  NLOG_WITH(obs::Level::Debug, kLogTarget, ({{"network_id", std::int64_t{network_id}}}),
            "loading reserved and allocated ipv6 addresses");
  // A lambda, so that a failed query and a failed decode come back as one Result and are logged
  // and mapped in one place.
  auto load_avoid = [&]() -> Result<std::vector<std::string>, DbError> {
    auto rows = tx.query(kSelectIpv6Avoid, network_id);
    if (!rows) return unexpected(rows.error());
    return decoding([&] {
      std::vector<std::string> out;
      out.reserve(rows->size());
      for (const Row& row : *rows) out.push_back(field<std::string>(row, {}, "addr"));
      return out;
    });
  };
  auto texts = load_avoid();
  if (!texts) {
    NLOG_WITH(obs::Level::Error, kLogTarget,
              ({{"error", texts.error().text()}, {"network_id", std::int64_t{network_id}}}),
              "failed to load avoid addresses");
    return unexpected(VmError::AddNicCreateFailed(texts.error().text()));
  }
  NLOG_WITH(obs::Level::Debug, kLogTarget, ({{"avoid_rows", static_cast<std::uint64_t>(texts->size())}}),
            "loaded avoid addresses");

  std::vector<Ipv6Number> avoid;
  avoid.reserve(texts->size());
  for (const auto& t : *texts) {
    if (auto n = parse_ipv6(t)) avoid.push_back(*n);  // a text that is no IPv6 address blocks nothing
  }
  // The query has no order, but the selection passes over the list once and needs it ascending.
  // Given ::5 before ::2, it would treat ::1 to ::4 as one free gap and could hand out ::2.
  std::sort(avoid.begin(), avoid.end());

  auto chosen = select_ipv6_gap_fill(cidr_start, cidr_end, avoid, count);
  if (!chosen) {
    NLOG_WITH(obs::Level::Warn, kLogTarget,
              ({{"requested", static_cast<std::uint64_t>(count)}, {"network_id", std::int64_t{network_id}}}),
              "failed to allocate ipv6 addresses: pool exhausted");
    return unexpected(pool_exhausted(flavour));
  }
  NLOG_WITH(obs::Level::Info, kLogTarget,
            ({{"selected", address_list(*chosen)}, {"count", static_cast<std::uint64_t>(chosen->size())}}),
            "selected ipv6 addresses for allocation");

  // The first failing insert ends the loop. Rows already inserted are not deleted here; undoing
  // them is left to the caller's transaction.
  for (const Ipv6Number a : *chosen) {
    const std::string text = format_ipv6(a);
    NLOG_WITH(obs::Level::Debug, kLogTarget,
              ({{"address", text}, {"port_id", std::int64_t{port_id}}, {"network_id", std::int64_t{network_id}}}),
              "allocating ipv6 address");
    auto inserted = tx.execute(kInsertIpv6Allocation, port_id, text, network_id);
    if (!inserted) {
      NLOG_WITH(obs::Level::Error, kLogTarget,
                ({{"address", text}, {"port_id", std::int64_t{port_id}}, {"network_id", std::int64_t{network_id}}}),
                "failed to insert ipv6 allocation");
      // Only the one-address-per-network constraint means someone else holds it; anything else
      // (a lost connection among them) is a database failure.
      const auto& e = inserted.error();
      if (e.is_unique_violation() && e.constraint == NetworkIppoolPortAllocationsRow::kUniqueAddress)
        return unexpected(already_allocated(flavour, text));
      return unexpected(VmError::AddNicCreateFailed(e.text()));
    }
  }
  NLOG_WITH(obs::Level::Info, kLogTarget,
            ({{"port_id", std::int64_t{port_id}},
              {"network_id", std::int64_t{network_id}},
              {"count", static_cast<std::uint64_t>(count)}}),
            "ipv6 allocation completed");
  return {};
}

}  // namespace ndd::db::entities::network
