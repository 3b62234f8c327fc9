// Port admission: the network's IP-pool lock, the vDC address limit, the address-family rules,
// the port's MAC (the requester's on a federative network, else made from the cluster prefix)
// and the networks a vDC may use. The checks read, never write, in the flow's transaction.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/network/models.hpp"
#include "db/error.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::network {

// First key of the IP-pool lock ("ippo"); the second is the network id.
inline constexpr std::int32_t kIpPoolLockClass = 1768976495;
// Made MACs are drawn again while taken; after this many draws the port creation fails.
inline constexpr int kMaxMacDraws = 16;

// Serialises address work on one network until the transaction ends; taken again in the same
// transaction it changes nothing.
Result<void, DbError> lock_network_ip_pool(Tx& tx, std::int32_t network_id);

// Whether the vDC may take another address on the network: refused with
// VmError::AddNicAddrLimitReached when it has no assignment of the network ("Failed to validate
// address limit") or already holds `addr_limit` addresses there; VmError::AddNicDbError
// ("check_addr_limit: ...") when the query fails. No limit admits everything.
Result<void, error::DispatcherError> check_addr_limit(Tx& tx, std::int32_t vdc_id, std::int32_t network_id);
// The same counting the `incoming` addresses the port is about to take (at least one): refused
// when the held addresses plus those would pass the limit. Run it under the IP-pool lock.
Result<void, error::DispatcherError> check_addr_limit(Tx& tx, std::int32_t vdc_id, std::int32_t network_id,
                                                      std::int64_t incoming);

// The skip flags the address step works with: the request's, or the network lacks the family.
struct EffectiveSkips {
  bool skip_v4 = false;
  bool skip_v6 = false;
};
// The effective skip flags, or the text of the first violated rule (IPv4 before IPv6).
Result<EffectiveSkips, std::string> check_port_address_families(const NetworkPortInput& port,
                                                                const NetworkNetworkInstanceRow& network);

// The first two octets of every made MAC ("ca:7f:" for 127); none outside 1 to 3314.
std::optional<std::string> mac_prefix(std::uint16_t cluster_id);

// Whether `text` is six colon-separated pairs of hexadecimal digits, either case, nothing else.
bool matches_mac_pattern(std::string_view text);

// Four random octets for a made MAC; tests pass their own sequence.
using MacOctets = std::array<std::uint8_t, 4>;
using MacDraw = std::function<MacOctets()>;

enum class PortFlow { CreateVmPorts, AddVmNic };

struct PortMac {
  std::string text;
  bool made = false;  // made by the system, so drawn again when another port turns out to hold it
};

// The new port's MAC: on a federative network (`ext_managed_ippool`) the requester's text after
// the pattern check, else a MAC made with `prefix` that no port has. Failure: the message text.
Result<PortMac, std::string> resolve_port_mac(Tx& tx, const NetworkPortInput& port,
                                              const NetworkNetworkInstanceRow& network, PortFlow flow,
                                              std::string_view prefix, const MacDraw& draw = {});

// A MAC made of `prefix` and four drawn octets that no port holds (case does not matter), drawn
// again while taken, at most kMaxMacDraws times. Failure: the database error's text, or the
// text of running out of draws.
Result<std::string, std::string> generate_port_mac(Tx& tx, std::string_view prefix, const MacDraw& draw = {});

// One network a vDC may use.
struct NetScopeRow {
  std::int32_t network_id = 0;
  std::optional<std::int32_t> network_type_id;
  std::optional<std::int32_t> network_creator;

  static Result<NetScopeRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The networks assigned to the vDC (which must have its management.vdc row), in the database's order.
Result<std::vector<NetScopeRow>, DbError> fetch_vdc_network_scope(Tx& tx, std::int32_t vdc_id);

}  // namespace ndd::db::entities::network
