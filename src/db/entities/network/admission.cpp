/*
 * Decides whether a new port may be admitted to a network and settles its MAC, working inside the
 * caller's transaction. The lock on a network's IP pool comes first, because the address count
 * that follows stays true only while other transactions cannot add allocations under the same
 * lock. The family check turns the request and the network's CIDRs into effective skip flags. The
 * MAC comes from the requester or from a cluster prefix plus random octets tested against the
 * existing ports. Database failures surface as DbError, VmError or plain text, depending on the
 * function.
 */
#include "db/entities/network/admission.hpp"

#include <random>

#include <fmt/format.h>

#include "db/entities/network/entity.hpp"
#include "db/tx.hpp"
#include "error/vm.hpp"

namespace ndd::db::entities::network {

using error::DispatcherError;
using error::VmError;

// The int4 casts pick PostgreSQL's two-key form, whose locks live apart from those of the single
// bigint form. The lock has no unlock call: commit or rollback releases it.
constexpr std::string_view kLockNetworkIpPool = "SELECT pg_advisory_xact_lock($1::int4, $2::int4)";

Result<void, DbError> lock_network_ip_pool(Tx& tx, std::int32_t network_id) {
  auto r = tx.exec(kLockNetworkIpPool, kIpPoolLockClass, network_id);
  if (!r) return unexpected(r.error());
  return {};
}

namespace {

// A NULL addr_limit means the assignment sets no limit. That differs from having no row, which
// means the vDC has no assignment of the network.
struct AddrLimitRow {
  std::optional<std::int32_t> addr_limit;
  std::int64_t addrs_assigned = 0;

  static Result<AddrLimitRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] {
      return AddrLimitRow{field<std::optional<std::int32_t>>(row, p, "addr_limit"),
                          field<std::int64_t>(row, p, "addrs_assigned")};
    });
  }
};

}  // namespace

// The count has no GROUP BY, so aa yields exactly one row even with no allocations. The cross join
// therefore returns one row for each assignment and nothing when al is empty, which is how the
// caller recognises a missing assignment. Allocations are counted rather than ports, so a port
// with two allocations on the network counts twice.
constexpr std::string_view kSelectAddrLimit =
    "WITH al AS (\n"
    "    SELECT va.addr_limit\n"
    "    FROM network.vdc_assignment va\n"
    "    WHERE va.vdc_id = $1 AND va.network_id = $2\n"
    "),\n"
    "aa AS (\n"
    "    SELECT count(ipa.port) AS addrs_assigned\n"
    "    FROM network.ippool_port_allocations ipa,\n"
    "        network.network_instance ni,\n"
    "        network.vale_port vp,\n"
    "        vm.vale_port_assignment vpa,\n"
    "        vm.machine m\n"
    "    WHERE ipa.network = ni.id AND\n"
    "        ipa.port = vp.id AND\n"
    "        vp.id = vpa.port_id AND\n"
    "        vpa.machine_id = m.id AND\n"
    "        m.vdc = $3 AND\n"
    "        ni.id = $4\n"
    ")\n"
    "SELECT al.addr_limit, coalesce(aa.addrs_assigned, 0) AS addrs_assigned FROM al, aa";

// With a limit of 5 and 4 addresses used, incoming 1 gives 5 > 5, which is false, and the port is
// admitted; incoming 2 gives 6 > 5 and is refused. Incoming 0 is treated as 1. The sum is done in
// 64 bits, so a limit near the int32 maximum cannot overflow it.
Result<void, DispatcherError> check_addr_limit(Tx& tx, std::int32_t vdc_id, std::int32_t network_id,
                                               std::int64_t incoming) {
  // Both ids are bound twice because the two subqueries number their parameters separately.
  auto rows = tx.query(kSelectAddrLimit, vdc_id, network_id, vdc_id, network_id);
  if (!rows) return unexpected(VmError::AddNicDbError(fmt::format("check_addr_limit: {}", rows.error().text())));
  auto row = decode_first<AddrLimitRow>(*rows);
  if (!row) return unexpected(VmError::AddNicDbError(fmt::format("check_addr_limit: {}", row.error().text())));
  if (!*row) return unexpected(VmError::AddNicAddrLimitReached("Failed to validate address limit"));
  const auto& [limit, used] = **row;
  if (!limit) return {};
  // A port always counts as one address at least, so a limit of 0 (or below) admits no port.
  if (used + std::max<std::int64_t>(incoming, 1) > static_cast<std::int64_t>(*limit)) {
    return unexpected(VmError::AddNicAddrLimitReached(fmt::format(
        "address limit of network_id == {} at vdc_id == {} has been reached (limit == {}; used == {})", network_id,
        vdc_id, *limit, used)));
  }
  return {};
}

Result<void, DispatcherError> check_addr_limit(Tx& tx, std::int32_t vdc_id, std::int32_t network_id) {
  return check_addr_limit(tx, vdc_id, network_id, 1);
}

Result<EffectiveSkips, std::string> check_port_address_families(const NetworkPortInput& port,
                                                                const NetworkNetworkInstanceRow& network) {
  const EffectiveSkips skips{port.skip_v4 || !network.net_cidr, port.skip_v6 || !network.net_cidr_v6};
  // Blank text counts as absent, matching how the address step trims it, so a blank address on a
  // port without IPv4 is no violation. For IPv6 the test is whether the list has elements, not
  // what they contain.
  const bool v4_set = port.address && !trim_unicode_space(*port.address).empty();
  const bool v6_set = port.address_v6 && !port.address_v6->empty();
  if (v4_set && skips.skip_v4)
    return unexpected(std::string(
        "IPv4 address is set but IPv4 is disabled for this port (skip_v4 or network has no IPv4 CIDR)"));
  if (v6_set && skips.skip_v6)
    return unexpected(std::string(
        "IPv6 addresses are set but IPv6 is disabled for this port (skip_v6 or network has no IPv6 CIDR)"));
  return skips;
}

std::optional<std::string> mac_prefix(std::uint16_t cluster_id) {
  // Subtracting 1 and narrowing to 16 bits wraps 0 to 65535, so one comparison rejects both 0 and
  // anything above 3314.
  if (static_cast<std::uint16_t>(cluster_id - 1) >= 3314) return std::nullopt;
  // Quotient and remainder by 255 identify the cluster uniquely, so two clusters never share a
  // prefix. Id 300 gives q 1 and r 45, hence "ce:2d:"; the last id, 3314, gives "fa:fe:". Steps of
  // 4 leave the two low bits of 0xCA alone, which keeps each made MAC unicast and locally
  // administered.
  const unsigned q = cluster_id / 255;
  const unsigned r = cluster_id % 255;
  return fmt::format("{:02x}:{:02x}:", 0xCA + 4 * q, r);
}

bool matches_mac_pattern(std::string_view text) {
  // Six pairs and five colons make 17 characters, with the colons at indexes 2, 5, 8, 11 and 14.
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

namespace {

MacOctets random_octets() {
  // One engine per thread, seeded on first use, so concurrent callers share no generator state and
  // need no lock.
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<unsigned> octet(0, 255);
  return {static_cast<std::uint8_t>(octet(engine)), static_cast<std::uint8_t>(octet(engine)),
          static_cast<std::uint8_t>(octet(engine)), static_cast<std::uint8_t>(octet(engine))};
}

}  // namespace

constexpr std::string_view kCountPortMac = "SELECT count(port_mac) AS cnt FROM network.vale_port WHERE port_mac = $1::macaddr";

// A database error ends the search at once; only a taken MAC leads to another draw. Finding a free
// MAC reserves nothing: it becomes held when a port row carrying it is written.
Result<std::string, std::string> generate_port_mac(Tx& tx, std::string_view prefix, const MacDraw& draw) {
  for (int round = 0; round < kMaxMacDraws; ++round) {
    const MacOctets o = draw ? draw() : random_octets();
    std::string mac = fmt::format("{}{:02x}:{:02x}:{:02x}:{:02x}", prefix, o[0], o[1], o[2], o[3]);
    auto rows = tx.query(kCountPortMac, mac);
    if (!rows) return unexpected(rows.error().text());
    auto count = decode_first<CountRow>(*rows);
    if (!count) return unexpected(count.error().text());
    if (!*count || (*count)->cnt == 0) return mac;
  }
  return unexpected(fmt::format("no free port MAC found in {} draws", kMaxMacDraws));
}

Result<PortMac, std::string> resolve_port_mac(Tx& tx, const NetworkPortInput& port,
                                              const NetworkNetworkInstanceRow& network, PortFlow flow,
                                              std::string_view prefix, const MacDraw& draw) {
  // A NULL flag counts as not federative. On such a network port.mac is ignored, even when the
  // request sets it.
  if (network.ext_managed_ippool.value_or(false)) {
    if (!port.mac) {
      return unexpected(std::string(flow == PortFlow::CreateVmPorts
                                        ? "port MAC must be provided for federative network"
                                        : "port MAC must not be empty for federative network"));
    }
    // The requester's text is returned unchanged, letter case included, and is not looked up among
    // existing ports here.
    if (!matches_mac_pattern(*port.mac)) return unexpected(fmt::format("port MAC has bad format: {}", *port.mac));
    return PortMac{*port.mac, false};
  }
  auto made = generate_port_mac(tx, prefix, draw);
  if (!made) return unexpected(std::move(made.error()));
  return PortMac{std::move(*made), true};
}

Result<NetScopeRow, DbError> NetScopeRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return NetScopeRow{field<std::int32_t>(row, p, "network_id"),
                       field<std::optional<std::int32_t>>(row, p, "network_type_id"),
                       field<std::optional<std::int32_t>>(row, p, "network_creator")};
  });
}

// The column aliases must match the names NetScopeRow::decode reads.
constexpr std::string_view kSelectVdcNetworkScope =
    "SELECT\n    i.id AS network_id,\n    i.network_type_id,\n    i.creator AS network_creator\nFROM\n"
    "    network.network_instance i,\n    network.vdc_assignment va,\n    management.vdc c\nWHERE\n"
    "    i.id = va.network_id AND\n    va.vdc_id = c.id AND\n    c.id = $1";

Result<std::vector<NetScopeRow>, DbError> fetch_vdc_network_scope(Tx& tx, std::int32_t vdc_id) {
  auto rows = tx.query(kSelectVdcNetworkScope, vdc_id);
  if (!rows) return unexpected(rows.error());
  return decode_all<NetScopeRow>(*rows);
}

}  // namespace ndd::db::entities::network
