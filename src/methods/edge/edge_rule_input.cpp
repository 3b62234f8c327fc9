/*
 * Checks and normalises the text that rule requests carry, without touching the database. Failures
 * collect line by line in RuleInputFailures, so a client sees several bad members at once.
 * network_text is both the test and the converter: validation asks whether it yields a value, and
 * stored_network later keeps that value.
 */
#include "methods/edge/edge_rule_input.hpp"

#include <bit>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/ip_address.hpp"
#include "methods/edge/edge_access.hpp"

namespace ndd::methods::edge {

// Dumping the value as JSON adds the quotes and escapes quotes inside it.
void RuleInputFailures::add(std::string_view member, std::string_view code, const std::string& value) {
  lines_.push_back(
      fmt::format("{}: Validation error: {} [{{\"value\": String({})}}]", member, code, nlohmann::json(value).dump()));
}

void RuleInputFailures::add_text(std::optional<std::string> text) {
  if (text) lines_.push_back(std::move(*text));
}

std::optional<std::string> RuleInputFailures::text() const {
  if (lines_.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(lines_, "\n"));
}

namespace {

// Decimal digits only, at most `max`.
std::optional<unsigned> prefix_length(std::string_view text, unsigned max) {
  // No length up to 128 needs more than three digits. from_chars takes no sign for an unsigned
  // number and stops at the first non-digit, so "+8" and "8x" both fail.
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n > max) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::string> network_text(std::string_view text) {
  const auto slash = text.find('/');
  // Without a slash `find` gives npos, and substr then yields the whole text.
  const std::string_view host = text.substr(0, slash);
  const auto address = core::parse_ip_address(host);
  if (!address) return std::nullopt;
  if (slash == std::string_view::npos) return std::string(text);
  const std::string_view suffix = text.substr(slash + 1);
  const unsigned max = address->is_v4() ? 32 : 128;
  if (auto length = prefix_length(suffix, max)) return std::string(text);
  if (!address->is_v4()) return std::nullopt;
  // A netmask is ones followed by zeros only.
  const auto mask = core::parse_ipv4_address(suffix);
  if (!mask) return std::nullopt;
  const std::uint32_t bits = mask->to_uint();
  const int ones = std::countl_one(bits);
  if (ones != 32 && (bits << ones) != 0) return std::nullopt;
  return fmt::format("{}/{}", host, ones);
}

// Text that is no network comes back unchanged, so callers validate first.
std::string stored_network(const std::string& text) { return network_text(text).value_or(text); }

RuleInputFailures rule_head_failures(const std::string& edge_id, const std::string& rule_from_host,
                                     const std::string& rule_dst_host) {
  RuleInputFailures failures;
  failures.add_text(edge_id_failure(edge_id));
  if (!network_text(rule_from_host)) failures.add("rule_from_host", "cidr", rule_from_host);
  if (!network_text(rule_dst_host)) failures.add("rule_dst_host", "cidr", rule_dst_host);
  return failures;
}

bool is_ip_address(std::string_view text) { return core::parse_ip_address(text).has_value(); }

}  // namespace ndd::methods::edge
