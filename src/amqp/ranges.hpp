// Node and pool number ranges and the numbered names built from them. Agents bind to exactly
// these names, so every producer of such a name (topology, publishers) goes through here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace ndd::amqp {

// An inclusive range of numbers, empty when `first` is greater than `last`.
struct NumberRange {
  std::uint64_t first = 1;
  std::uint64_t last = 0;

  bool empty() const noexcept { return first > last; }
  // Ascending, ending after `last` without wrapping.
  std::vector<std::uint64_t> numbers() const;
  bool operator==(const NumberRange&) const = default;
};

// Node numbers: base up to and including quantity (the quantity is the last node number).
NumberRange node_range(std::uint32_t base, std::uint32_t quantity);

// Pool numbers: base up to and including quantity × pools_per_node, computed in 64 bits.
Result<NumberRange, std::string> pool_range(std::uint32_t base, std::uint32_t quantity, std::uint32_t pools_per_node);

// The VM agents' legacy host: base while n < (quantity + base) × pools_per_node. Refused when the
// end does not fit in 64 bits.
Result<NumberRange, std::string> vi_pool_range(std::uint32_t base, std::uint32_t quantity,
                                               std::uint32_t pools_per_node);

// The stem followed by n in decimal, zero-padded to at least two digits: ("host_", 7) -> "host_07".
std::string numbered_name(std::string_view stem, std::uint64_t n);

}  // namespace ndd::amqp
