/*
 * Converts IPv6 addresses between text and a 128-bit number and selects free addresses from a
 * range. As numbers, addresses can be compared and stepped through directly, which the selection
 * relies on to find the gaps between avoided addresses. The selection touches no database: it
 * works on the bounds and the sorted list its caller supplies, and the formatting functions also
 * serve its log fields.
 */
#include "db/entities/network/ipv6_gap.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "db/entities/network/values.hpp"
#include "core/ip_address.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::db::entities::network {

namespace obs = ::nivaro_observability;

// Shifting before each byte is added makes the first byte the most significant, so comparing two
// results compares the addresses.
std::optional<Ipv6Number> parse_ipv6(std::string_view text) {
  const auto address = core::parse_ipv6_address(text);
  if (!address) return std::nullopt;
  Ipv6Number v = 0;
  for (unsigned char o : address->to_bytes()) v = (v << 8) | o;
  return v;
}

std::string format_ipv6(Ipv6Number value) {
  std::array<std::uint16_t, 8> groups{};
  for (int i = 7; i >= 0; --i) {
    groups[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(value & 0xFFFF);
    value >>= 16;
  }
  // IPv4-mapped: ::ffff:a.b.c.d
  if (std::all_of(groups.begin(), groups.begin() + 5, [](auto g) { return g == 0; }) && groups[5] == 0xFFFF) {
    return fmt::format("::ffff:{}.{}.{}.{}", groups[6] >> 8, groups[6] & 0xFF, groups[7] >> 8, groups[7] & 0xFF);
  }
  // Finds the longest run of zero groups for the "::". The strict comparison keeps the first of
  // equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. A single zero group is written out
  // as 0.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // After "::" the text already ends in a colon, and another one would make the address invalid.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[static_cast<std::size_t>(i)]);
  }
  return out;
}

std::string u128_decimal(Ipv6Number value) {
  // The loop below yields no digit for zero, so it needs its own answer.
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// `avoid` must be ascending; repeats and addresses outside the range are allowed. For the range 1
// to 10, avoid {2, 3, 5} and 3 requested, the gap before 2 gives 1, the one between 2 and 3 is
// empty, the one before 5 gives 4, and the tail gives 6.
std::optional<std::vector<Ipv6Number>> select_ipv6_gap_fill(Ipv6Number cidr_start, Ipv6Number cidr_end,
                                                            std::span<const Ipv6Number> avoid,
                                                            std::size_t requested) {
  NLOG_WITH(obs::Level::Debug, kLogTarget,
            ({{"cidr_start", format_ipv6(cidr_start)},
              {"cidr_end", format_ipv6(cidr_end)},
              {"avoid_count", static_cast<std::uint64_t>(avoid.size())},
              {"requested", static_cast<std::uint64_t>(requested)}}),
            "starting ipv6 gap fill selection");
  std::vector<Ipv6Number> selected;
  selected.reserve(requested);
  // `prev` is the last address already dealt with, so the first gap opens at cidr_start.
  // Subtracting from 0 would wrap to the highest number, and every avoided address would then be
  // skipped.
  Ipv6Number prev = cidr_start == 0 ? 0 : cidr_start - 1;

  for (const Ipv6Number addr : avoid) {
    NLOG_WITH(obs::Level::Trace, kLogTarget,
              ({{"current_avoid", format_ipv6(addr)}, {"addr_num", u128_decimal(addr)}, {"prev", u128_decimal(prev)}}),
              "processing avoid address");
    // An address above cidr_end must not close a gap, which would then run past the range. One at
    // or below `prev` is a repeat and must not move `prev` back.
    if (addr < cidr_start || addr > cidr_end || addr <= prev) {
      NLOG_WITH(obs::Level::Trace, kLogTarget, ({{"current_avoid", format_ipv6(addr)}}), "skipping avoid address");
      continue;
    }
    const Ipv6Number gap_start = prev + 1;
    const Ipv6Number gap_end = addr - 1;  // addr > prev >= 0, so no wrap
    NLOG_WITH(obs::Level::Trace, kLogTarget,
              ({{"gap_start", format_ipv6(gap_start)}, {"gap_end", format_ipv6(gap_end)}}),
              "found allocation gap");
    for (Ipv6Number candidate = gap_start; candidate <= gap_end; ++candidate) {
      if (selected.size() >= requested) break;
      NLOG_WITH(obs::Level::Trace, kLogTarget, ({{"candidate", format_ipv6(candidate)}}), "selecting ipv6 candidate");
      selected.push_back(candidate);
    }
    // Stops as soon as enough are found, so a large prefix costs no more than the avoid list plus
    // the requested count.
    if (selected.size() == requested) {
      NLOG_WITH(obs::Level::Debug, kLogTarget, ({{"selected", static_cast<std::uint64_t>(selected.size())}}),
                "required ipv6 addresses selected from gaps");
      return selected;
    }
    prev = addr;
  }

  // The tail above the last avoided address. prev + 1 cannot wrap: prev <= cidr_end < 2^128 - 1.
  Ipv6Number candidate = std::max(cidr_start, prev + 1);
  while (candidate <= cidr_end && selected.size() < requested) {
    NLOG_WITH(obs::Level::Trace, kLogTarget, ({{"candidate", format_ipv6(candidate)}}),
              "selecting trailing ipv6 candidate");
    selected.push_back(candidate);
    if (candidate == cidr_end) break;  // the next step would pass the range's last address
    ++candidate;
  }
  if (selected.size() == requested) {
    NLOG_WITH(obs::Level::Debug, kLogTarget, ({{"selected", static_cast<std::uint64_t>(selected.size())}}),
              "ipv6 allocation completed successfully");
    return selected;
  }
  NLOG_WITH(obs::Level::Warn, kLogTarget,
            ({{"selected", static_cast<std::uint64_t>(selected.size())},
              {"requested", static_cast<std::uint64_t>(requested)}}),
            "ipv6 pool exhausted");
  // All or nothing: the addresses found so far are dropped, and the caller gets none rather than a
  // shorter list.
  return std::nullopt;
}

}  // namespace ndd::db::entities::network
