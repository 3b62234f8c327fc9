// The event filter that security-event-list and security-event-export read from their params: its
// readers, its checks and the store's filter made from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/security/event_types.hpp"
#include "db/entities/security/events.hpp"
#include "params/lenient.hpp"

namespace ndd::methods::security {

using Categories = std::optional<std::vector<security_log::EventCategory>>;
using Severities = std::optional<std::vector<security_log::EventSeverity>>;

// One name or an array of names; null is absent. Anything else fails with "data did not match any
// variant of untagged enum OneOrMany".
params::Decoded<Categories> read_categories(const nlohmann::json& value);
params::Decoded<Severities> read_severities(const nlohmann::json& value);
// A dotted event-type code; null is absent.
params::Decoded<std::optional<security_log::SecurityEventType>> read_event_type(const nlohmann::json& value);

struct NamedFields {
  Categories category;
  Severities severity;
  std::optional<security_log::SecurityEventType> event_type;
};
// The three fields from their JSON values, in this order; the first reader's failure text.
params::Decoded<NamedFields> read_named_fields(const std::optional<nlohmann::json>& category,
                                               const std::optional<nlohmann::json>& severity,
                                               const std::optional<nlohmann::json>& event_type);

// The filter fields both methods share.
struct EventFilterFields {
  std::optional<std::int64_t> date_from;
  std::optional<std::int64_t> date_to;
  Categories category;
  Severities severity;
  std::optional<std::int32_t> user_id;
  std::optional<security_log::SecurityEventType> event_type;
  std::optional<std::string> result;
  std::optional<bool> acknowledged;

  db::entities::security::SecurityEventFilter to_filter(std::int32_t requesting_user_id) const;
};

// The field validator's texts, one per failing rule, for the category and severity lists
// (not empty, no repeats) and for `limit` (1..max_limit) and `offset` (0 or more).
void check_filter_fields(const EventFilterFields& fields, std::optional<std::int64_t> limit,
                         std::optional<std::int64_t> offset, std::int64_t max_limit,
                         std::vector<std::string>& failures);

}  // namespace ndd::methods::security
