// Edge routers as the edge methods read them: the ports of one edge with its VM's state, the
// rows of the edge list, and an edge's owner and tenant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::edge {

// One network port of an edge's VM outside slot 9, the edge's and the VM's state repeated.
// Times are Unix seconds, 64-bit.
struct EdgePortRow {
  std::string edge_id;
  std::optional<std::int64_t> modified;
  std::int32_t network_id = 0;
  std::int32_t port_id = 0;
  std::int32_t slot = 0;                 // the raw slot
  std::optional<std::string> address;    // IPv4, without prefix length
  std::optional<std::string> port_mac;
  std::optional<bool> ip_guard;
  std::optional<std::int32_t> ratelimit_mbits;
  std::int32_t oper_status = 0;
  std::optional<std::int16_t> oper_progress;
  std::optional<std::int64_t> oper_ts;
  std::optional<std::int64_t> deploy_ts;  // absent until the edge got its rules
  std::optional<std::int32_t> vdc_id;
  std::int32_t owner = 0;
  std::int32_t base_version = 0;
  std::int32_t ctrl_version = 0;
  std::int32_t vm_id = 0;
  std::optional<bool> gi_object;
  std::optional<std::string> address_v6;  // every IPv6 address, text order, joined by ","

  static Result<EdgePortRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// One row of the edge list: an edge, one of its ports below slot 9 and one address of it.
struct EdgeListRow {
  std::string edge_id;
  std::optional<std::int64_t> modified;
  std::optional<std::int32_t> network_id;
  std::optional<std::int32_t> port_id;
  std::optional<std::int32_t> slot;  // the slot minus 4
  std::optional<std::string> address;
  std::optional<std::int32_t> ratelimit_mbits;
  std::int32_t oper_status = 0;
  std::optional<std::int16_t> oper_progress;
  std::optional<std::int64_t> oper_ts;
  std::optional<std::int64_t> deploy_ts;
  std::optional<std::int32_t> vdc_id;
  std::int32_t base_version = 0;
  std::int32_t ctrl_version = 0;
  std::optional<std::int32_t> owner;
  std::optional<std::int32_t> vm_id;
  std::optional<bool> gi_object;

  static Result<EdgeListRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

struct EdgeOwnerRow {
  std::int32_t vm_id = 0;
  std::int32_t owner = 0;
  std::optional<std::int32_t> vdc_id;

  static Result<EdgeOwnerRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

struct EdgeVmOwnerRow {
  std::int32_t vm_id = 0;
  std::optional<std::int32_t> vdc_id;
  std::int32_t owner = 0;

  static Result<EdgeVmOwnerRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// The ports of edge `edge_id` (UUID text) outside slot 9, by slot. Empty for an unknown edge, an
// edge whose VM has no vm.machine or vm.status_map row, or one without such ports.
Result<std::vector<EdgePortRow>, DbError> fetch_edge_ports(Tx& tx, std::string_view edge_id);

// Every edge with its ports below slot 9 and their addresses, in the database's order: a row per
// address, one row with the address absent for a port without one, one row with the port
// columns absent for an edge without ports.
Result<std::vector<EdgeListRow>, DbError> fetch_edge_list(Tx& tx);

// VM, owner and tenant from network.an_edge alone; nullopt for an unknown edge.
Result<std::optional<EdgeOwnerRow>, DbError> fetch_edge_owner(Tx& tx, std::string_view edge_id);

// The same, only when the edge's VM still has its vm.machine row.
Result<std::optional<EdgeVmOwnerRow>, DbError> fetch_edge_vm_owner(Tx& tx, std::string_view edge_id);

}  // namespace ndd::db::entities::edge
