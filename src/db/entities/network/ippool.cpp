/*
 * Reads and edits network address pools in PostgreSQL and counts how much of them is in use. Each
 * function runs one statement on the Tx it is given and keeps no state. The three load functions
 * share a helper, and the two scope listings assemble their WHERE clause at run time, numbering
 * each placeholder by the size of `params`. Decoding follows two policies: the pool reads return a
 * decode failure as the DbError, while the usage, count and scope listings put 0, an empty text or
 * none in place of an unreadable value and keep the row.
 */
#include "db/entities/network/ippool.hpp"

#include <fmt/format.h>

#include "db/tx.hpp"

namespace ndd::db::entities::network {

namespace {
constexpr std::string_view kSelectNetworkCidrs =
    "SELECT net_cidr::text AS net_cidr, net_cidr_v6::text AS net_cidr_v6, host(default_gw) AS default_gw, "
    "host(default_gw_v6) AS default_gw_v6 FROM network.network_instance WHERE id = $1";
constexpr std::string_view kInsertBlockaddr =
    "INSERT INTO network.ippool_blockaddr (network_id, an_address) VALUES ($1, $2::inet)";
constexpr std::string_view kInsertReservedV6 =
    "INSERT INTO network.ippool_reserved_v6 (network_id, an_address) VALUES ($1, $2::inet)";
constexpr std::string_view kDeleteBlockaddr =
    "DELETE FROM network.ippool_blockaddr WHERE network_id = $1 AND an_address = $2::inet";
constexpr std::string_view kDeleteReservedV6 =
    "DELETE FROM network.ippool_reserved_v6 WHERE network_id = $1 AND an_address = $2::inet";
constexpr std::string_view kSelectAllocated =
    "SELECT true AS found FROM network.ippool_port_allocations WHERE network = $1 AND address = $2::inet LIMIT 1";
// A host address without its prefix length, any other value as stored.
#define NDD_ADDRESS_TEXT(col) \
  "CASE WHEN masklen(" col ") = CASE WHEN family(" col ") = 4 THEN 32 ELSE 128 END THEN host(" col ") " \
  "ELSE " col "::text END AS address"
constexpr std::string_view kSelectPoolAddresses =
    "SELECT " NDD_ADDRESS_TEXT("an_address") " FROM network.ippool_blockaddr WHERE network_id = $1 ORDER BY an_address";
constexpr std::string_view kSelectReservedV6 =
    "SELECT " NDD_ADDRESS_TEXT("an_address") " FROM network.ippool_reserved_v6 WHERE network_id = $1 ORDER BY an_address";
constexpr std::string_view kSelectPortAllocations =
    "SELECT " NDD_ADDRESS_TEXT("address") " FROM network.ippool_port_allocations WHERE network = $1";
#undef NDD_ADDRESS_TEXT

// `sql` must take the network id as $1 and name its result column `address`, as NDD_ADDRESS_TEXT
// does. One value that fails to decode drops the whole list and returns the error, so a caller
// does not work on a partial pool.
Result<std::vector<std::string>, DbError> address_texts(Tx& tx, std::string_view sql, std::int32_t network_id) {
  auto rows = tx.query(sql, network_id);
  if (!rows) return unexpected(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  try {
    for (const auto& row : *rows) out.push_back(row.get<std::string>("address"));
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
  return out;
}

}  // namespace

Result<std::optional<NetworkCidrs>, DbError> get_network_cidrs(Tx& tx, std::int32_t network_id) {
  auto rows = tx.query(kSelectNetworkCidrs, network_id);
  if (!rows) return unexpected(rows.error());
  auto row = rows->first();
  if (!row) return std::optional<NetworkCidrs>();
  try {
    return std::optional<NetworkCidrs>(NetworkCidrs{row->get<std::optional<std::string>>("net_cidr"),
                                                    row->get<std::optional<std::string>>("net_cidr_v6"),
                                                    row->get<std::optional<std::string>>("default_gw"),
                                                    row->get<std::optional<std::string>>("default_gw_v6")});
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
}

// The choice treats any value but Ipv4Pool as the reserved IPv6 table, here and in
// delete_pool_address, so a new PoolTable member would need its own branch in both.
Result<void, DbError> insert_pool_address(Tx& tx, PoolTable table, std::int32_t network_id, std::string_view address) {
  auto done = tx.execute(table == PoolTable::Ipv4Pool ? kInsertBlockaddr : kInsertReservedV6, network_id, address);
  if (!done) return unexpected(done.error());
  return {};
}

Result<std::uint64_t, DbError> delete_pool_address(Tx& tx, PoolTable table, std::int32_t network_id,
                                                   std::string_view address) {
  auto done = tx.execute(table == PoolTable::Ipv4Pool ? kDeleteBlockaddr : kDeleteReservedV6, network_id, address);
  if (!done) return unexpected(done.error());
  return static_cast<std::uint64_t>(done->affected_rows());
}

Result<bool, DbError> pool_address_allocated(Tx& tx, std::int32_t network_id, std::string_view address) {
  auto rows = tx.query(kSelectAllocated, network_id, address);
  if (!rows) return unexpected(rows.error());
  return !rows->empty();
}

Result<std::vector<std::string>, DbError> load_pool_addresses(Tx& tx, std::int32_t network_id) {
  return address_texts(tx, kSelectPoolAddresses, network_id);
}

Result<std::vector<std::string>, DbError> load_reserved_v6_addresses(Tx& tx, std::int32_t network_id) {
  return address_texts(tx, kSelectReservedV6, network_id);
}

Result<std::vector<std::string>, DbError> load_port_allocations(Tx& tx, std::int32_t network_id) {
  return address_texts(tx, kSelectPortAllocations, network_id);
}

constexpr std::string_view kSelectIppoolUsage =
    "SELECT c.id AS vdc_id, m.id AS vm_id, pa.network AS network_id, pa.address::text AS address "
    "FROM network.ippool_port_allocations pa "
    "INNER JOIN network.network_instance ni ON ni.id = pa.network "
    "INNER JOIN network.vale_port vp ON vp.id = pa.port "
    "INNER JOIN vm.vale_port_assignment vpa ON vpa.port_id = vp.id "
    "INNER JOIN vm.machine m ON m.id = vpa.machine_id "
    "INNER JOIN management.vdc c ON c.id = m.vdc";

// With vdc_ids {3, 7}, creator 5 and vdc_id 7 the filter becomes (c.id IN ($1, $2) OR ni.creator =
// $3) AND c.id = $4, and `params` holds 3, 7, 5, 7 in that order.
Result<std::vector<IppoolUsageRow>, DbError> list_ippool_usage(Tx& tx, const IppoolUsageScope& scope,
                                                                std::optional<std::int32_t> vdc_id) {
  std::string sql(kSelectIppoolUsage);
  std::vector<Param> params;
  std::vector<std::string> conditions;
  if (!scope.unrestricted) {
    std::vector<std::string> either;
    if (!scope.vdc_ids.empty()) {
      std::string in;
      for (const auto id : scope.vdc_ids) {
        // The value must go in before its placeholder is written, so that params.size() is already
        // its number, counted from 1.
        params.emplace_back(id);
        in += fmt::format("{}${}", in.empty() ? "" : ", ", params.size());
      }
      either.push_back("c.id IN (" + in + ")");
    }
    if (scope.creator) {
      params.emplace_back(*scope.creator);
      either.push_back(fmt::format("ni.creator = ${}", params.size()));
    }
    // AND binds tighter than OR, so without the parentheses a vdc_id condition would narrow only
    // the last alternative and rows of other tenants would come through.
    if (!either.empty()) conditions.push_back("(" + fmt::format("{}", fmt::join(either, " OR ")) + ")");
  }
  if (vdc_id) {
    params.emplace_back(*vdc_id);
    conditions.push_back(fmt::format("c.id = ${}", params.size()));
  }
  if (!conditions.empty()) sql += " WHERE " + fmt::format("{}", fmt::join(conditions, " AND "));
  sql += " ORDER BY pa.network, pa.address";
  auto rows = tx.exec_params(sql, params);
  if (!rows) return unexpected(rows.error().as(DbErrorKind::Query));
  std::vector<IppoolUsageRow> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    IppoolUsageRow r;
    // NULL and a failed decode both end as 0, so one bad column costs its own value and not the
    // row.
    const auto id = [&](std::string_view column) {
      try {
        return row.get<std::optional<std::int32_t>>(column).value_or(0);
      } catch (const DecodeError&) {
        return std::int32_t{0};
      }
    };
    r.vdc_id = id("vdc_id");
    r.vm_id = id("vm_id");
    r.network_id = id("network_id");
    try {
      r.address = row.get<std::optional<std::string>>("address").value_or("");
    } catch (const DecodeError&) {
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// The left join pairs each pool address with its allocation in the same network, and the NULL test
// keeps those without one. With three pool addresses and one of them allocated the count is 2. A
// fully allocated pool leaves no row to group, so its network is missing from the result.
constexpr std::string_view kCountFreeV4 =
    "SELECT b.network_id AS network_id, count(b.an_address) AS free_addresses FROM network.ippool_blockaddr b "
    "LEFT JOIN network.ippool_port_allocations p ON (b.an_address = p.address) AND (b.network_id = p.network) "
    "WHERE p.address IS NULL GROUP BY b.network_id";
constexpr std::string_view kCountReservedV6 =
    "SELECT network_id, count(*) AS cnt FROM network.ippool_reserved_v6 GROUP BY network_id";
constexpr std::string_view kCountAllocatedV6 =
    "SELECT network, count(*) AS cnt FROM network.ippool_port_allocations WHERE family(address) = 6 GROUP BY network";
constexpr std::string_view kSelectNetworksInScope =
    "SELECT i.id AS network_id, i.name AS network_name, i.net_cidr_v6::text AS net_cidr_v6 FROM network.network_instance i";

template <class T>
std::optional<T> lenient(const Row& row, std::string_view column) {
  try {
    return row.get<std::optional<T>>(column);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

// The column names are parameters because the queries differ in them. Each query groups by
// network, so a readable id occurs once; a caller has to take a missing key as a count of 0.
Result<CountByNetwork, DbError> counts(Tx& tx, std::string_view sql, std::string_view id, std::string_view count) {
  auto rows = tx.query(sql);
  if (!rows) return unexpected(rows.error());
  CountByNetwork out;
  for (const auto& row : *rows)
    out[lenient<std::int32_t>(row, id).value_or(0)] = lenient<std::int64_t>(row, count).value_or(0);
  return out;
}

}  // namespace

Result<CountByNetwork, DbError> count_free_v4_by_network(Tx& tx) {
  return counts(tx, kCountFreeV4, "network_id", "free_addresses");
}
Result<CountByNetwork, DbError> count_reserved_v6_by_network(Tx& tx) {
  return counts(tx, kCountReservedV6, "network_id", "cnt");
}
Result<CountByNetwork, DbError> count_allocated_v6_by_network(Tx& tx) {
  return counts(tx, kCountAllocatedV6, "network", "cnt");
}

// EXISTS keeps a network assigned to several of the tenants from being joined once per assignment.
// With vdc_ids {3, 7} and creator 5 the inner list is $1, $2 and the creator $3. The alternatives
// need no parentheses here, since no AND follows them.
Result<std::vector<ScopedNetworkRow>, DbError> list_networks_in_scope(Tx& tx, const IppoolUsageScope& scope) {
  std::string sql(kSelectNetworksInScope);
  std::vector<Param> params;
  if (!scope.unrestricted) {
    std::vector<std::string> either;
    if (!scope.vdc_ids.empty()) {
      std::string in;
      for (const auto id : scope.vdc_ids) {
        params.emplace_back(id);
        in += fmt::format("{}${}", in.empty() ? "" : ", ", params.size());
      }
      either.push_back("EXISTS (SELECT 1 FROM network.vdc_assignment nva WHERE nva.network_id = i.id AND nva.vdc_id IN (" +
                       in + "))");
    }
    if (scope.creator) {
      params.emplace_back(*scope.creator);
      either.push_back(fmt::format("i.creator = ${}", params.size()));
    }
    if (!either.empty()) sql += " WHERE " + fmt::format("{}", fmt::join(either, " OR "));
  }
  sql += " GROUP BY i.id, i.name, i.net_cidr_v6";
  auto rows = tx.exec_params(sql, params);
  if (!rows) return unexpected(rows.error().as(DbErrorKind::Query));
  std::vector<ScopedNetworkRow> out;
  out.reserve(rows->size());
  for (const auto& row : *rows)
    out.push_back({lenient<std::int32_t>(row, "network_id").value_or(0), lenient<std::string>(row, "network_name"),
                   lenient<std::string>(row, "net_cidr_v6")});
  return out;
}

}  // namespace ndd::db::entities::network
