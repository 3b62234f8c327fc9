/*
 * Checks that a JSON value is a string, parses it as a UUID and returns the parsed value's own
 * text instead of the input, with separate messages for a wrong type and for unparsable text.
 */
#include "domain/os_image/image_params.hpp"

#include <nlohmann/json.hpp>

#include "core/uuid.hpp"
#include "db/entities/api_request/journal.hpp"
#include "params/record.hpp"

namespace ndd::domain::os_image {

params::Decoded<std::string> read_golden_image_id(const nlohmann::json& v) {
  if (!v.is_string()) return unexpected(params::invalid_type(v, "a formatted UUID string"));
  const auto& text = v.get_ref<const std::string&>();
  if (auto id = core::Uuid::parse(text)) return id->to_string();
  return unexpected("UUID parsing failed: " + db::entities::api_request::uuid_parse_message(text));
}

}  // namespace ndd::domain::os_image
