/*
 * Works out inclusive number ranges in 64 bits from 32-bit inputs, lists their members and formats
 * numbered names.
 */
#include "amqp/ranges.hpp"

#include <fmt/format.h>

namespace ndd::amqp {

std::vector<std::uint64_t> NumberRange::numbers() const {
  std::vector<std::uint64_t> out;
  if (empty()) return out;
  out.reserve(static_cast<std::size_t>(last - first + 1));
  // Leaves after pushing last; a test of n <= last would never turn false if last were the largest
  // 64-bit value.
  for (std::uint64_t n = first;; ++n) {
    out.push_back(n);
    if (n == last) break;
  }
  return out;
}

// The quantity is itself the last number: base 1 and quantity 3 give 1, 2, 3.
NumberRange node_range(std::uint32_t base, std::uint32_t quantity) { return NumberRange{base, quantity}; }

Result<NumberRange, std::string> pool_range(std::uint32_t base, std::uint32_t quantity, std::uint32_t pools_per_node) {
  std::uint64_t last = 0;
  if (__builtin_mul_overflow(std::uint64_t{quantity}, std::uint64_t{pools_per_node}, &last)) {
    return unexpected(fmt::format("Pool number range overflows (quantity {} x pools per node {})", quantity,
                                  pools_per_node));
  }
  return NumberRange{base, last};
}

Result<NumberRange, std::string> vi_pool_range(std::uint32_t base, std::uint32_t quantity,
                                               std::uint32_t pools_per_node) {
  std::uint64_t end = 0;
  if (__builtin_mul_overflow(std::uint64_t{quantity} + base, std::uint64_t{pools_per_node}, &end)) {
    return unexpected(fmt::format("Pool number range overflows ((quantity {} + base {}) x pools per node {})",
                                  quantity, base, pools_per_node));
  }
  // The end is exclusive here.
  if (end <= base) return NumberRange{};
  return NumberRange{base, end - 1};
}

// Pads to at least two digits: 7 becomes 07, 123 stays 123.
std::string numbered_name(std::string_view stem, std::uint64_t n) { return fmt::format("{}{:02}", stem, n); }

}  // namespace ndd::amqp
