// IPv6 addresses as unsigned 128-bit numbers (their 16 octets in network order) and the choice
// of the lowest free addresses of a range.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ndd::db::entities::network {

using Ipv6Number = unsigned __int128;

// The standard text form (RFC 4291) over the whole text, a dotted IPv4 tail allowed; no prefix
// length, zone, brackets or white space.
std::optional<Ipv6Number> parse_ipv6(std::string_view text);
// RFC 5952 text: lower case, the longest run of two or more zero groups (the first of equal
// runs) as "::", an IPv4-mapped address with its dotted tail.
std::string format_ipv6(Ipv6Number value);
// Decimal digits, for log fields.
std::string u128_decimal(Ipv6Number value);

// The `requested` lowest addresses of [cidr_start, cidr_end] that are not in `avoid` (ascending,
// duplicates and out-of-range entries allowed): first the gaps between avoided addresses, then
// the tail above the highest one. None when the range holds fewer free addresses. Its cost
// grows with the avoid list and `requested`, never with the size of the range.
std::optional<std::vector<Ipv6Number>> select_ipv6_gap_fill(Ipv6Number cidr_start, Ipv6Number cidr_end,
                                                            std::span<const Ipv6Number> avoid,
                                                            std::size_t requested);

}  // namespace ndd::db::entities::network
