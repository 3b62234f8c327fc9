// The parameters of nets-create, their rules in order, and what a valid request gives the
// creation: the effective values, the networks, the gateways, the IPv4 pool and the VXLAN group.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "params/record.hpp"

namespace ndd::methods::network {

// Absent, null, or a value: the rules tell absent and null apart.
template <class T>
using Tristate = std::optional<std::optional<T>>;

struct NetsCreateParams {
  std::int32_t type = 0;
  std::optional<std::string> name;
  std::optional<std::string> cidr;
  std::optional<std::string> cidr_v6;
  Tristate<std::int32_t> vlan_id;
  Tristate<std::int32_t> mtu;
  Tristate<std::int32_t> backend;
  Tristate<std::string> default_gw;
  Tristate<std::string> default_gw_v6;
  std::optional<std::int32_t> ext_managed_ippool;
  Tristate<std::int32_t> qinq_id;

  static params::Decoded<Tristate<std::int32_t>> read_int(const nlohmann::json& v);
  static params::Decoded<Tristate<std::string>> read_text(const nlohmann::json& v);

  static constexpr auto kFields =
      params::record<NetsCreateParams>(
          "NetsCreateParams", params::field("type", &NetsCreateParams::type),
          params::field("name", &NetsCreateParams::name), params::field("cidr", &NetsCreateParams::cidr),
          params::field("cidr_v6", &NetsCreateParams::cidr_v6),
          params::field("vlan_id", &NetsCreateParams::vlan_id, &NetsCreateParams::read_int),
          params::field("mtu", &NetsCreateParams::mtu, &NetsCreateParams::read_int),
          params::field("backend", &NetsCreateParams::backend, &NetsCreateParams::read_int),
          params::field("default_gw", &NetsCreateParams::default_gw, &NetsCreateParams::read_text),
          params::field("default_gw_v6", &NetsCreateParams::default_gw_v6, &NetsCreateParams::read_text),
          params::field("ext_managed_ippool", &NetsCreateParams::ext_managed_ippool),
          params::field("qinq_id", &NetsCreateParams::qinq_id, &NetsCreateParams::read_int))
          .positional_in_full()
          .refusing_repeated_keys();
};

// An IPv4 or IPv6 network as the request wrote it: the address (host bits kept) and the prefix.
struct IpNetwork {
  std::string address;  // standard text form
  int prefix = 0;
  bool v6 = false;

  std::string to_string() const { return address + "/" + std::to_string(prefix); }
};

// The IPv4 pool: first and last pool address, and the gateway (dotted text).
struct Ipv4PoolPlan {
  std::string first;
  std::string last;
  std::string gateway;
};

struct NetsCreateSettings {
  std::int32_t type = 0;
  std::optional<IpNetwork> cidr;
  std::optional<IpNetwork> cidr_v6;
  std::int32_t mtu = 1500;
  std::int32_t backend = 2;
  std::optional<std::string> default_gw;     // the text as received, checked
  std::optional<std::string> default_gw_v6;  // the same
  std::int32_t ext_managed_ippool = 0;
  std::optional<Ipv4PoolPlan> pool;
  std::optional<std::string> gw_v6_host;   // "<address>/128"
  std::optional<std::string> vxlan_group;  // "239.248.a.b/32"
};

// What the rules read besides the request.
struct NetsCreateLimits {
  std::int32_t vlan_id_min = 1;
  std::int32_t vlan_id_max = 4094;
  std::uint16_t cluster_id = 127;
  std::int32_t mtu_max = 9000;
};

// The rules in order; the first that fails is the answer.
Result<NetsCreateSettings, error::DispatcherError> validate_nets_create(const NetsCreateParams& params,
                                                                       const NetsCreateLimits& limits,
                                                                       const std::set<std::int32_t>& privileges);

std::optional<IpNetwork> parse_ip_network(std::string_view text);
// The pool of an IPv4 network: network+1 to broadcast-1 with a gateway given, else network+1 to
// broadcast-3 and the gateway network+1. None when that leaves no address.
std::optional<Ipv4PoolPlan> plan_v4_pool(const IpNetwork& network, const std::optional<std::string>& gateway);
// The cluster's VXLAN multicast group, "239.248.{}.{}/32".
std::string vxlan_multicast_group(std::uint16_t cluster_id);

}  // namespace ndd::methods::network
