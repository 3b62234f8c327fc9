// The `secrets` list of the auth group create and change requests: each CHAP credential read as
// an object (san_inputs.hpp) or as an array (user, secret, muser, msecret), and the checks of the
// list with its group name. A secret never appears in a check's text: a failed rule on it carries
// no value, and a list of credentials is written back with its user names only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "methods/unified_storage/group_support.hpp"
#include "domain/unified_storage/san_inputs.hpp"
#include "params/record.hpp"

namespace ndd::methods::unified_storage {

// Creation: an element is an object or an array of 2 to 4 elements.
params::Decoded<std::vector<domain::unified_storage::AuthSecretInput>> read_secret_inputs(const nlohmann::json& v);
// Change: an element is an object or an array of 1 to 4 elements.
params::Decoded<std::vector<domain::unified_storage::AuthSecretSetInput>> read_secret_set_inputs(const nlohmann::json& v);

// "length" (exactly one credential, the value without secrets), then each credential's rules
// under "secrets[<index>].".
void check_secret_inputs(const std::vector<domain::unified_storage::AuthSecretInput>& inputs, FieldErrors& errors);
void check_secret_inputs(const std::vector<domain::unified_storage::AuthSecretSetInput>& inputs, FieldErrors& errors);

// The group name's rules (1 to 63 characters, the SAN name pattern) into `errors`.
void check_group_name(const std::string& name, FieldErrors& errors);

}  // namespace ndd::methods::unified_storage
