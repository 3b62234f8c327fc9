// The event filter: SPDLOG_LEVEL directives, parsed once and read lock-free on every event.
#include <algorithm>
#include <cctype>

#include "internal.hpp"

namespace nivaro_observability::detail {
namespace {

// Turns a comma-separated directive string into a default level and per-target levels, then
// decides for each event whether it passes. Filter::parse rejects the whole string on one bad
// piece and sorts the directives by target length, longest first; Filter::enabled relies on that
// order, because it stops at the first match.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::uint8_t> level_from(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return static_cast<std::uint8_t>(Level::Trace);
  if (lower == "debug") return static_cast<std::uint8_t>(Level::Debug);
  if (lower == "info") return static_cast<std::uint8_t>(Level::Info);
  if (lower == "warn" || lower == "warning") return static_cast<std::uint8_t>(Level::Warn);
  // Error is our most severe level, so spdlog's "critical" selects it too.
  if (lower == "err" || lower == "error" || lower == "critical")
    return static_cast<std::uint8_t>(Level::Error);
  if (lower == "off") return kLevelOff;
  return std::nullopt;
}

// The prefix must end at a module boundary: "a::b" matches "a::b" and "a::b::c" but not "a::bc".
bool target_matches(std::string_view target, std::string_view prefix) noexcept {
  if (!target.starts_with(prefix)) return false;
  const auto rest = target.substr(prefix.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

// For "warn,a=debug,a::b=off" the default is Warn and the lowest level Debug: a Debug event of
// "a::c" passes, while an Error event of "a::b::x" does not.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  bool any = false;
  while (true) {
    const auto comma = directives.find(',');
    const auto piece = trim(directives.substr(0, comma));
    if (!piece.empty()) {
      any = true;
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        const auto level = level_from(piece);
        if (!level) return std::nullopt;
        f.default_level_ = *level;
      } else {
        const auto target = trim(piece.substr(0, eq));
        const auto level = level_from(trim(piece.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        // A repeated target replaces its earlier directive, so the last one wins.
        std::erase_if(f.directives_, [&](const Directive& d) { return d.target == target; });
        f.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // An empty string, or one of only commas and blanks, counts as no filter.
  if (!any) return std::nullopt;
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.most_verbose_ = f.default_level_;
  for (const auto& d : f.directives_) f.most_verbose_ = std::min(f.most_verbose_, d.level);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const auto l = static_cast<std::uint8_t>(level);
  // Quick refusal: below the lowest level configured, no directive can let the event through, so
  // no target is compared.
  if (l < most_verbose_) return false;
  for (const auto& d : directives_)
    if (target_matches(target, d.target)) return l >= d.level;
  return l >= default_level_;
}

}  // namespace nivaro_observability::detail
