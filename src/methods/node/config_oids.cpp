#include "methods/node/config_oids.hpp"

#include <algorithm>
#include <string_view>

#include "core/integer.hpp"

namespace ndd::methods::node {

namespace {

using nlohmann::json;

bool is_oid_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  });
}

// C0 controls, DEL, C1 controls and the Unicode line and paragraph separators (the text is UTF-8:
// the JSON reader accepted it).
bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
    if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last == 0xa8 || last == 0xa9) return true;
    }
  }
  return false;
}

}  // namespace

Result<CheckedOids, error::NodeError> check_config_oids(const json& oid,
                                                        const db::entities::node::ConfigCatalogIndex& index,
                                                        std::int32_t class_id, OidCheck mode) {
  if (!oid.is_object()) return unexpected(error::NodeError::ConfigBadOidType());
  CheckedOids out{.file = std::nullopt, .oid = oid};
  const bool values = mode == OidCheck::NamesAndValues;
  // The member whose file the others must share.
  std::optional<std::string> first_member;
  // nlohmann::json keeps its members in ascending byte order of their names.
  for (const auto& [name, value] : oid.items()) {
    if (values && (value.is_null() || value.is_array() || value.is_object()))
      return unexpected(error::NodeError::ConfigOidNotScalar(name));
    if (!is_oid_name(name)) return unexpected(error::NodeError::ConfigBadOidName());
    const auto entry = index.find(name);
    if (entry == index.end()) return unexpected(error::NodeError::ConfigUnsupportedOid(name));
    const auto cls = entry->second.classes.find(class_id);
    if (cls == entry->second.classes.end()) return unexpected(error::NodeError::ConfigOidNoClass(name, class_id));
    if (first_member && cls->second != out.file)
      return unexpected(error::NodeError::ConfigOidFilesDiffer(*first_member, name));
    if (!first_member) first_member = name;
    out.file = cls->second;
    if (!values) continue;
    if (entry->second.is_numeric) {
      const auto n = core::json_value_as_i64(value);
      if (!n) return unexpected(error::NodeError::ConfigValueNotInteger(name));
      if (entry->second.min && *n < *entry->second.min)
        return unexpected(error::NodeError::ConfigValueBelowMin(name, *n, *entry->second.min));
      if (entry->second.max && *n > *entry->second.max)
        return unexpected(error::NodeError::ConfigValueAboveMax(name, *n, *entry->second.max));
      out.oid[name] = *n;
    } else if (value.is_string() && holds_control(value.get_ref<const std::string&>())) {
      return unexpected(error::NodeError::ConfigValueBadText(name));
    }
  }
  return out;
}

}  // namespace ndd::methods::node
