// The networks an edge's creator may give its edge: those assigned to one of its vDCs and those it
// created itself.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"

namespace ndd::db::entities::edge {

// Every network for unrestricted grants (`vdc_ids` absent); else the networks assigned to one of
// `vdc_ids` and, with `creator`, those whose creator it is. Ascending, without repeats.
Result<std::vector<std::int32_t>, DbError> list_visible_network_ids(Tx& tx,
                                                                    const std::optional<std::vector<std::int32_t>>& vdc_ids,
                                                                    std::optional<std::int32_t> creator);

}  // namespace ndd::db::entities::edge
