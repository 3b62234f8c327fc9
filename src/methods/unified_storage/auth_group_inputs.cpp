#include "methods/unified_storage/auth_group_inputs.hpp"

#include <fmt/format.h>

namespace ndd::methods::unified_storage {

using nlohmann::json;

params::Decoded<std::vector<AuthSecretInput>> read_secret_inputs(const json& v) {
  return params::read_value<std::vector<AuthSecretInput>>(v);
}
params::Decoded<std::vector<AuthSecretSetInput>> read_secret_set_inputs(const json& v) {
  return params::read_value<std::vector<AuthSecretSetInput>>(v);
}

namespace {
void check_common(const std::string& user, const std::optional<std::string>& secret, bool secret_required,
                  const std::optional<std::string>& muser, const std::optional<std::string>& msecret,
                  std::size_t index, FieldErrors& errors) {
  const auto at = [index](std::string_view field) { return fmt::format("secrets[{}].{}", index, field); };
  bool failed = false;
  const auto user_chars = code_points(user);
  if (user_chars < 1 || user_chars > 255) {
    errors.add(at("user"), "length", {{"max", 255}, {"min", 1}, {"value", user}});
    failed = true;
  }
  if (secret_required) {
    const auto n = secret ? code_points(*secret) : 0;
    if (n < 1 || n > 255) {
      errors.add(at("secret"), "length", {{"max", 255}, {"min", 1}});
      failed = true;
    }
  } else if (secret && code_points(*secret) > 255) {
    errors.add(at("secret"), "length", {{"max", 255}});
    failed = true;
  }
  if (muser && code_points(*muser) > 255) {
    errors.add(at("muser"), "length", {{"max", 255}, {"value", *muser}});
    failed = true;
  }
  if (msecret && code_points(*msecret) > 255) {
    errors.add(at("msecret"), "length", {{"max", 255}});
    failed = true;
  }
  if (failed) return;
  const bool has_muser = muser && !muser->empty();
  const bool has_msecret = msecret && !msecret->empty();
  if (has_muser != has_msecret) errors.add(at("__all__"), "mutual_chap");
}

template <class Input>
json without_secrets(const std::vector<Input>& inputs) {
  json out = json::array();
  for (const auto& i : inputs) out.push_back(json{{"muser", i.muser ? json(*i.muser) : json(nullptr)}, {"user", i.user}});
  return out;
}
}  // namespace

void check_secret_input(const AuthSecretInput& input, std::size_t index, FieldErrors& errors) {
  check_common(input.user, input.secret, true, input.muser, input.msecret, index, errors);
}
void check_secret_input(const AuthSecretSetInput& input, std::size_t index, FieldErrors& errors) {
  check_common(input.user, input.secret, false, input.muser, input.msecret, index, errors);
}

json credentials_without_secrets(const std::vector<AuthSecretInput>& inputs) { return without_secrets(inputs); }
json credentials_without_secrets(const std::vector<AuthSecretSetInput>& inputs) { return without_secrets(inputs); }

void check_group_name(const std::string& name, FieldErrors& errors) {
  const auto chars = code_points(name);
  if (chars < 1 || chars > 63) errors.add("name", "length", {{"max", 63}, {"min", 1}, {"value", name}});
  if (!is_san_name(name)) errors.add("name", "regex", {{"value", name}});
}

}  // namespace ndd::methods::unified_storage
