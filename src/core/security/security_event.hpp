// One security event as its emitter builds it, before the writer gives it a place in the chain.
// A plain value, moved to the writer: the emitter gives it up when it hands it over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/security/event_types.hpp"
#include "core/uuid.hpp"

namespace ndd::core::security {

struct SecurityEvent {
  SecurityEventType event_type = SecurityEventType::SystemServiceStarted;
  // Emitters write exactly "success" or "failure"; the writer stores whatever it is given.
  std::string result = "success";
  std::optional<std::int32_t> user_id;
  std::optional<std::string> username;
  std::optional<std::string> object_type;
  std::optional<std::string> object_id;
  std::optional<std::string> object_name;
  // When present, an object whose keys depend on the type.
  std::optional<nlohmann::json> details;
  // The client's address as received (an IPv4 or IPv6 address without prefix).
  std::optional<std::string> remote_ip;
  std::optional<core::Uuid> request_id;
};

}  // namespace ndd::core::security
