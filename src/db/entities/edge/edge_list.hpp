// The edge list as a caller sees it: every edge, or only those of the caller's vDCs and those the
// caller owns, each with its ports below slot 9 and their addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "db/entities/edge/ports.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::edge {

// Which edges a caller sees: all of them (no filter), or those whose vDC is among `vdc_ids` and,
// with `owner`, those that owner has.
struct EdgeListFilter {
  bool all = false;
  std::vector<std::int32_t> vdc_ids;
  std::optional<std::int32_t> owner;
};

// The rows by edge id and slot: a row per address, one with the address absent for a port without
// one, one with the port columns absent for an edge without ports; an edge whose VM has no status
// row is left out.
Result<std::vector<EdgeListRow>, DbError> fetch_edge_list(Tx& tx, const EdgeListFilter& filter);

}  // namespace ndd::db::entities::edge
