/*
 * Turns the parameters of a network creation into checked settings, without touching the database
 * or the cluster. The readers keep null apart from a missing field, and validate_nets_create then
 * applies its rules and derives the pool, the gateways and the multicast group. Later steps lean
 * on earlier ones: the pool plan, for instance, dereferences parsed addresses without a test
 * because the network and gateway texts have been checked by then.
 */
#include "methods/network/nets_create_params.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ip_address.hpp"
#include "core/types/text.hpp"
#include "error/network.hpp"

namespace ndd::methods::network {

namespace {

using error::DispatcherError;
using error::NetworkError;
using nlohmann::json;
namespace ip = boost::asio::ip;

// Must be among the caller's privileges for network types 2 and 4.
constexpr std::int32_t kVlanPrivilege = 2004;

bool blank(const std::string& text) { return core::types::trim_unicode_white_space(text).empty(); }

// The text must be a valid IPv4 address, as the parse result is used untested. Addresses from
// parse_ip_network with v6 false meet this.
std::uint32_t v4_bits(const std::string& address) {
  return core::parse_ipv4_address(address)->to_uint();
}
std::string v4_text(std::uint32_t bits) { return ip::address_v4(bits).to_string(); }

// Compares the leading prefix bits of both addresses, so host bits left in the network's own
// address do no harm. An address of the other family is outside.
bool contains(const IpNetwork& network, const ip::address& address) {
  if (network.v6 != address.is_v6()) return false;
  const auto net = *core::parse_ip_address(network.address);
  if (!network.v6) {
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask separately. A /24
    // shifts by 8 and gives 0xFFFFFF00.
    const std::uint32_t mask = network.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - network.prefix);
    return (address.to_v4().to_uint() & mask) == (net.to_v4().to_uint() & mask);
  }
  const auto a = address.to_v6().to_bytes();
  const auto n = net.to_v6().to_bytes();
  // Bit 10, for example, is byte 1 with mask 0x20. With prefix 0 the loop does not run and every
  // IPv6 address matches.
  for (int bit = 0; bit < network.prefix; ++bit) {
    const auto mask = static_cast<unsigned char>(0x80u >> (bit % 8));
    if ((a[static_cast<std::size_t>(bit / 8)] & mask) != (n[static_cast<std::size_t>(bit / 8)] & mask)) return false;
  }
  return true;
}

// A gateway text checked against its network: none when absent, else the text as received.
Result<std::optional<std::string>, DispatcherError> check_gateway(const Tristate<std::string>& given,
                                                                 const IpNetwork& network) {
  if (!given || !*given) return std::optional<std::string>();
  const std::string& text = **given;
  if (blank(text)) return unexpected(NetworkError::DefaultGwNull());
  const auto address = core::parse_ip_address(text);
  if (!address) return unexpected(NetworkError::DefaultGwBad());
  // An IPv4 gateway of an IPv6 network is no gateway at all; the other way round it lies outside.
  if (network.v6 && address->is_v4()) return unexpected(NetworkError::DefaultGwBad());
  // An IPv6 gateway of an IPv4 network ends here too, as contains refuses the other family.
  if (!contains(network, *address)) return unexpected(NetworkError::DefaultGwOutOfCidr());
  return std::optional<std::string>(text);
}

bool in_range(std::int32_t v, const NetsCreateLimits& l) { return v >= l.vlan_id_min && v <= l.vlan_id_max; }

}  // namespace

// For null the inner optional is built explicitly: passing std::nullopt straight to the Tristate
// would leave the outer one empty, which means absent.
params::Decoded<Tristate<std::int32_t>> NetsCreateParams::read_int(const json& v) {
  if (v.is_null()) return Tristate<std::int32_t>(std::optional<std::int32_t>());
  auto value = params::read_value<std::int32_t>(v);
  if (!value) return unexpected(std::move(value.error()));
  return Tristate<std::int32_t>(*value);
}

// An empty text is a value here and not null; check_gateway refuses it later as blank.
params::Decoded<Tristate<std::string>> NetsCreateParams::read_text(const json& v) {
  if (v.is_null()) return Tristate<std::string>(std::optional<std::string>());
  auto value = params::read_value<std::string>(v);
  if (!value) return unexpected(std::move(value.error()));
  return Tristate<std::string>(std::move(*value));
}

// Without a slash the text is a single address with the full prefix, 32 or 128.
std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  const auto slash = text.find('/');
  const auto address = core::parse_ip_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  const int bits = address->is_v6() ? 128 : 32;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    // Three digits are enough for 128, and the limit also keeps the number far from overflow.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // The end test refuses trailing characters, as in "24x". The sign test is needed because
    // from_chars reads "-1" as a number.
    if (ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 || prefix > bits) return std::nullopt;
  }
  return IpNetwork{.address = address->to_string(), .prefix = prefix, .v6 = address->is_v6()};
}

std::optional<Ipv4PoolPlan> plan_v4_pool(const IpNetwork& network, const std::optional<std::string>& gateway) {
  const std::uint32_t mask = network.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - network.prefix);
  const std::uint32_t base = v4_bits(network.address) & mask;
  const std::uint32_t broadcast = base | ~mask;
  const std::uint64_t first = std::uint64_t{base} + 1;
  const std::int64_t last = static_cast<std::int64_t>(broadcast) - (gateway ? 1 : 3);
  if (last < static_cast<std::int64_t>(first)) return std::nullopt;
  Ipv4PoolPlan plan{.first = v4_text(static_cast<std::uint32_t>(first)),
                    .last = v4_text(static_cast<std::uint32_t>(last))};
  // Parsing a given gateway again yields its standard text; it must have passed check_gateway, as
  // the result is not tested.
  plan.gateway = gateway ? core::parse_ip_address(*gateway)->to_string() : plan.first;
  return plan;
}

std::string vxlan_multicast_group(std::uint16_t cluster_id) {
  const std::uint32_t a = (std::uint32_t{cluster_id} + 70) % 65536;
  const std::uint32_t third = a / 256 + 77;
  if (third > 255) return "239.248.77.70/32";
  return fmt::format("239.248.{}.{}/32", third, a % 256);
}

// Fields that the client left out keep the defaults of NetsCreateSettings. For the Tristate
// fields, an engaged outer optional with an empty inner one is an explicit null and is refused.
Result<NetsCreateSettings, DispatcherError> validate_nets_create(const NetsCreateParams& p,
                                                                const NetsCreateLimits& limits,
                                                                const std::set<std::int32_t>& privileges) {
  NetsCreateSettings s;
  if (p.type < 1 || p.type > 4) return unexpected(NetworkError::BadType());
  s.type = p.type;
  if (p.vlan_id) {
    if (!*p.vlan_id) return unexpected(NetworkError::BadVlanId());
    if (!in_range(**p.vlan_id, limits)) return unexpected(NetworkError::VlanIdOutOfRange());
  }
  if (!p.qinq_id) {
    if (p.type == 4) return unexpected(NetworkError::QinqIdRequired());
  } else {
    if (!*p.qinq_id) return unexpected(NetworkError::BadQinqId());
    if (!in_range(**p.qinq_id, limits)) return unexpected(NetworkError::QinqIdOutOfRange());
    if (p.type != 4) return unexpected(NetworkError::QinqIdForbidden());
    // Together with the tests above, a type 4 network has both ids and no other type has a
    // qinq_id.
    if (!p.vlan_id) return unexpected(NetworkError::BadVlanId());
  }
  if (p.mtu) {
    if (!*p.mtu) return unexpected(NetworkError::EmptyMtu());
    if (**p.mtu < 1000 || **p.mtu > 9180) return unexpected(NetworkError::MtuOutOfRange());
    s.mtu = **p.mtu;
  }
  // Applies to the default as well: with a cluster limit of 1400, a request without an MTU fails
  // on 1500.
  if (s.mtu > limits.mtu_max) return unexpected(NetworkError::MtuExceedsMax(s.mtu, limits.mtu_max));
  if (p.backend) {
    if (!*p.backend) return unexpected(NetworkError::EmptyBackend());
    if (**p.backend < 0) return unexpected(NetworkError::BadBackend());
    s.backend = **p.backend;
  }
  if ((p.default_gw && !*p.default_gw) || (p.default_gw_v6 && !*p.default_gw_v6))
    return unexpected(NetworkError::DefaultGwNull());
  // Values other than 0 and 1 are not refused; the setting stays 0.
  if (p.ext_managed_ippool && (*p.ext_managed_ippool == 0 || *p.ext_managed_ippool == 1))
    s.ext_managed_ippool = *p.ext_managed_ippool;
  // A blank text counts as no network, so one family may be blank while the other is given.
  const bool has_v4 = p.cidr && !blank(*p.cidr);
  const bool has_v6 = p.cidr_v6 && !blank(*p.cidr_v6);
  if (!has_v4 && !has_v6) return unexpected(NetworkError::EmptyCidr());
  if (has_v4) {
    auto network = parse_ip_network(*p.cidr);
    if (!network || network->v6) return unexpected(NetworkError::BadCidrFormat());
    if (network->prefix < 16) return unexpected(NetworkError::CidrTooWide(network->prefix));
    if (network->prefix > 29) return unexpected(NetworkError::CidrTooNarrow(network->prefix));
    s.cidr = std::move(*network);
  }
  if (has_v6) {
    auto network = parse_ip_network(*p.cidr_v6);
    if (!network || !network->v6) return unexpected(NetworkError::BadCidrFormat());
    s.cidr_v6 = std::move(*network);
  }
  // Each gateway is checked against its own network, so without that network the gateway text is
  // not looked at and the setting stays empty.
  if (s.cidr) {
    auto gw = check_gateway(p.default_gw, *s.cidr);
    if (!gw) return unexpected(std::move(gw.error()));
    s.default_gw = std::move(*gw);
  }
  if (s.cidr_v6) {
    auto gw = check_gateway(p.default_gw_v6, *s.cidr_v6);
    if (!gw) return unexpected(std::move(gw.error()));
    s.default_gw_v6 = std::move(*gw);
  }
  if (!p.vlan_id && (p.type == 1 || p.type == 3)) s.vxlan_group = vxlan_multicast_group(limits.cluster_id);
  // Comes after the checks of the values, so a caller without the privilege hears of a bad id or
  // network first.
  if ((p.type == 2 || p.type == 4) && !privileges.contains(kVlanPrivilege))
    return unexpected(DispatcherError(error::AccessDenied{}));
  if (p.type == 2 && !p.vlan_id) return unexpected(NetworkError::BadTypeParamsMix());
  // Needs the checked gateway from above, because its presence decides where the pool ends.
  if (s.cidr) {
    s.pool = plan_v4_pool(*s.cidr, s.default_gw);
    if (!s.pool) return unexpected(NetworkError::BadCidrFormat());
  }
  if (s.default_gw_v6) {
    // Unlike IPv4, no gateway is chosen when none was given, and gw_v6_host stays empty.
    if (auto v6 = core::parse_ipv6_address(*s.default_gw_v6)) s.gw_v6_host = v6->to_string() + "/128";
  }
  return s;
}

}  // namespace ndd::methods::network
