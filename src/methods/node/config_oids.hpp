// The check of the configuration items a node-config-get or node-config-set names against the
// configuration catalogue, shared by both methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/entities/node/config_catalog.hpp"
#include "error/node.hpp"

namespace ndd::methods::node {

enum class OidCheck : std::uint8_t {
  NamesOnly,       // node-config-get: the values are not looked at
  NamesAndValues,  // node-config-set: every value must suit its item
};

struct CheckedOids {
  // The one file every named item belongs to in the class; none for an empty `oid` or a file
  // without a name.
  std::optional<std::string> file;
  // What the agent is sent: `oid` as given, except that with NamesAndValues a numeric item's
  // value is its integer (the text "+050" goes as 50).
  nlohmann::json oid;
};

// The members of `oid` (a JSON object) in ascending name order, the first failing one deciding:
// with NamesAndValues a value that is null, an array or an object (ConfigOidNotScalar); a name
// outside [a-z0-9._]+ (ConfigBadOidName), not in the catalogue (ConfigUnsupportedOid) or not in
// `class_id` (ConfigOidNoClass); an item of another file than the members before it
// (ConfigOidFilesDiffer: the agent writes one file per command). With NamesAndValues also: a
// numeric item's value that is not an integer (a JSON integer, or a text of an optional sign and
// decimal digits, within 64 bits: ConfigValueNotInteger) or lies outside the item's bounds
// (ConfigValueBelowMin, ConfigValueAboveMax); a text holding a control character or a line break
// (ConfigValueBadText), since the agent writes it into a configuration file line.
Result<CheckedOids, error::NodeError> check_config_oids(const nlohmann::json& oid,
                                                        const db::entities::node::ConfigCatalogIndex& index,
                                                        std::int32_t class_id, OidCheck mode);

}  // namespace ndd::methods::node
