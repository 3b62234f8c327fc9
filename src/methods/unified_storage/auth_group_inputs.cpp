/*
 * Turns a JSON list of CHAP credentials into typed inputs and collects the rule failures of that
 * list and of a group name. Reading stops at the first element that does not decode, whereas the
 * checks carry on and gather their failures in the caller's FieldErrors. Two templates hold the
 * logic; the public functions pick the input type, the minimum array length and the struct name
 * used in error texts.
 */
#include "methods/unified_storage/auth_group_inputs.hpp"

#include <fmt/format.h>



namespace ndd::methods::unified_storage {

using nlohmann::json;

namespace {

// An array element [user, secret, muser, msecret] as the object the credential reader takes.
params::Decoded<json> as_object(const json& v, std::size_t min, std::string_view name) {
  // Anything but an array passes through unchanged, which leaves it to Input::read to accept or
  // refuse it.
  if (!v.is_array()) return v;
  constexpr const char* kKeys[] = {"user", "secret", "muser", "msecret"};
  if (v.size() > 4) return unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
  if (v.size() < min)
    return unexpected(fmt::format("invalid length {}, expected struct {} with 4 elements", v.size(), name));
  json out = json::object();
  // Keys pair with values by position and trailing ones may be missing: ["bob", "s1"] becomes
  // {"user": "bob", "secret": "s1"}. The size check above keeps the index inside kKeys.
  for (std::size_t i = 0; i < v.size(); ++i) out[kKeys[i]] = v[i];
  return out;
}

template <class Input>
params::Decoded<std::vector<Input>> read_list(const json& v, std::size_t min, std::string_view name) {
  if (!v.is_array()) return unexpected(params::invalid_type(v, "a sequence"));
  std::vector<Input> out;
  for (const auto& element : v) {
    auto object = as_object(element, min, name);
    if (!object) return unexpected(std::move(object.error()));
    auto input = Input::read(*object);
    if (!input) return unexpected(std::move(input.error()));
    out.push_back(std::move(*input));
  }
  return out;
}

template <class Input>
void check_list(const std::vector<Input>& inputs, FieldErrors& errors) {
  if (inputs.size() != 1) {
    json shown = json::array();
    for (const auto& i : inputs) shown.push_back(i.to_json());
    errors.add("secrets", "length", {{"max", 1}, {"min", 1}, {"value", shown}});
  }
  // These rules run even when the length is wrong, so a list of two can report the length failure
  // as well as failures under secrets[0]. and secrets[1].
  for (std::size_t i = 0; i < inputs.size(); ++i)
    for (const auto& rule : inputs[i].validate(fmt::format("secrets[{}].", i))) errors.add(rule);
}

}  // namespace

params::Decoded<std::vector<domain::unified_storage::AuthSecretInput>> read_secret_inputs(const json& v) {
  return read_list<domain::unified_storage::AuthSecretInput>(v, 2, "AuthSecretInput");
}
params::Decoded<std::vector<domain::unified_storage::AuthSecretSetInput>> read_secret_set_inputs(const json& v) {
  return read_list<domain::unified_storage::AuthSecretSetInput>(v, 1, "AuthSecretSetInput");
}

void check_secret_inputs(const std::vector<domain::unified_storage::AuthSecretInput>& inputs, FieldErrors& errors) { check_list(inputs, errors); }
void check_secret_inputs(const std::vector<domain::unified_storage::AuthSecretSetInput>& inputs, FieldErrors& errors) {
  check_list(inputs, errors);
}

void check_group_name(const std::string& name, FieldErrors& errors) {
  const auto chars = core::types::char_count(name);
  if (chars < 1 || chars > 63) errors.add("name", "length", {{"max", 63}, {"min", 1}, {"value", name}});
  if (!domain::unified_storage::is_san_name(name)) errors.add("name", "regex", {{"value", name}});
}

}  // namespace ndd::methods::unified_storage
