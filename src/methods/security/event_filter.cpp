/*
 * Takes the event filter from JSON to the form the store accepts. The readers decode the category,
 * severity and event type, and check_filter_fields judges the lists and the paging numbers. The
 * two halves report differently: reading stops at the first failure, while checking collects every
 * failing rule. to_filter does no checks of its own, so they have to come before it.
 */
#include "methods/security/event_filter.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "security_log/security_log.hpp"

namespace ndd::methods::security {

namespace cs = security_log;

params::Decoded<Categories> read_categories(const nlohmann::json& value) {
  return cs::OneOrMany<cs::EventCategory>::deserialize(&value);
}

params::Decoded<Severities> read_severities(const nlohmann::json& value) {
  return cs::OneOrMany<cs::EventSeverity>::deserialize(&value);
}

// Null is a success holding an empty optional, which differs from the error returned for an
// unknown code.
params::Decoded<std::optional<cs::SecurityEventType>> read_event_type(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<cs::SecurityEventType>();
  auto type = cs::parse_security_event_type(value);
  if (!type) return unexpected(std::move(type.error()));
  return std::optional<cs::SecurityEventType>(*type);
}

// A field that was not given is skipped and stays empty in the result, just as one given as null
// does.
params::Decoded<NamedFields> read_named_fields(const std::optional<nlohmann::json>& category,
                                               const std::optional<nlohmann::json>& severity,
                                               const std::optional<nlohmann::json>& event_type) {
  NamedFields out;
  if (category) {
    auto v = read_categories(*category);
    if (!v) return unexpected(std::move(v.error()));
    out.category = std::move(*v);
  }
  if (severity) {
    auto v = read_severities(*severity);
    if (!v) return unexpected(std::move(v.error()));
    out.severity = std::move(*v);
  }
  if (event_type) {
    auto v = read_event_type(*event_type);
    if (!v) return unexpected(std::move(v.error()));
    out.event_type = *v;
  }
  return out;
}

// An absent list becomes an empty one, so the store's filter cannot tell the two apart. That is
// why check_names must reject a list the client sent empty.
db::entities::security::SecurityEventFilter EventFilterFields::to_filter(std::int32_t requesting_user_id) const {
  db::entities::security::SecurityEventFilter f;
  f.date_from = date_from;
  f.date_to = date_to;
  f.category = category.value_or(std::vector<cs::EventCategory>{});
  f.severity = severity.value_or(std::vector<cs::EventSeverity>{});
  f.result = result;
  f.user_id = user_id;
  f.requesting_user_id = requesting_user_id;
  f.acknowledged = acknowledged;
  f.event_type = event_type;
  return f;
}

namespace {

// An absent list passes. An empty one adds its failure and returns, so a list yields one text at
// most.
template <class T>
void check_names(std::string_view field, const std::optional<std::vector<T>>& list, std::string_view empty_code,
                 std::string_view duplicate_code, std::vector<std::string>& failures) {
  if (!list) return;
  nlohmann::json given = nlohmann::json::array();
  for (auto v : *list) given.push_back(std::string(cs::as_str(v)));
  if (list->empty()) {
    failures.push_back(fmt::format("{}: Validation error: {} [{{\"value\": {}}}]", field, empty_code, given.dump()));
    return;
  }
  // Sorts a copy to bring equal values together: A, B, A becomes A, A, B and the neighbours match.
  // The text still shows the names in the order given, since they were collected before the sort.
  auto sorted = *list;
  std::ranges::sort(sorted);
  if (std::ranges::adjacent_find(sorted) != sorted.end())
    failures.push_back(
        fmt::format("{}: Validation error: {} [{{\"value\": {}}}]", field, duplicate_code, given.dump()));
}

}  // namespace

void check_filter_fields(const EventFilterFields& fields, std::optional<std::int64_t> limit,
                         std::optional<std::int64_t> offset, std::int64_t max_limit,
                         std::vector<std::string>& failures) {
  check_names("category", fields.category, "empty_category_list", "duplicate_category", failures);
  check_names("severity", fields.severity, "empty_severity_list", "duplicate_severity", failures);
  // Both ends are allowed. With max_limit 500, a limit of 0 gives: limit: Validation error: range
  // [{"max": Number(500.0), "min": Number(1.0), "value": Number(0)}]. The bounds carry ".0" and
  // the value does not.
  if (limit && (*limit < 1 || *limit > max_limit))
    failures.push_back(fmt::format(
        "limit: Validation error: range [{{\"max\": Number({}.0), \"min\": Number(1.0), \"value\": Number({})}}]",
        max_limit, *limit));
  if (offset && *offset < 0)
    failures.push_back(
        fmt::format("offset: Validation error: range [{{\"min\": Number(0.0), \"value\": Number({})}}]", *offset));
}

}  // namespace ndd::methods::security
