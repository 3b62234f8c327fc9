// The virtual hosts the dispatcher talks on and the pool keys the runtime publishes and consumes
// through. Each pool key is also its virtual host's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ndd::amqp {

// Pool keys, each also the name of its virtual host.
inline constexpr std::string_view kMgmtVhost = "mgmt_vhost";
inline constexpr std::string_view kViVhost = "vi_vhost";
inline constexpr std::string_view kVmVhost = "Nivaro_VM";
inline constexpr std::string_view kNodesideVhost = "nodeside_vhost";
inline constexpr std::string_view kStorageVhost = "storage_vhost";
inline constexpr std::string_view kSanVhost = "san_vhost";
inline constexpr std::string_view kNetVhost = "net_vhost";
inline constexpr std::string_view kEdgeVhost = "Edge_vhost";
inline constexpr std::string_view kNdmpVhost = "ndmp_vhost";
inline constexpr std::string_view kImgdistrVhost = "imgdistr_vhost";

// The exchanges of Edge_vhost an edge router's own queue is bound to, under the edge's id: its
// commands ("ctrl") and the answer to its bootstrap request ("bootstrap").
inline constexpr const char* kEdgeQueueExchanges[] = {"ctrl", "bootstrap"};

// The pool keys handed to the dispatcher core; each is also its virtual host's name. The
// vi_vhost pool is registered but nothing after start-up uses it, so it has no field.
struct AmqpPoolKeys {
  std::string mgmt;
  std::string vm;
  std::string nodeside;
  std::string storage;
  std::string net;
  std::string edge;
  std::string imgdistr;
  std::optional<std::string> san;   // only when the SAN pool was registered
  std::optional<std::string> ndmp;  // only when the NDMP pool was registered

  bool operator==(const AmqpPoolKeys&) const = default;
};

}  // namespace ndd::amqp
