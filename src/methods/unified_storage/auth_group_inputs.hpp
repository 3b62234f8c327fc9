// The CHAP credential a client gives when it creates an auth group or changes its credential, read
// as an object or as an array (user, secret, muser, msecret), and the checks of both. A secret
// never appears in a check's text: a failed rule on it carries no value, and a list of credentials
// is written back with its user names only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "methods/unified_storage/group_support.hpp"
#include "params/record.hpp"

namespace ndd::methods::unified_storage {

// Creation: user and secret required (an array of 2 to 4 elements).
struct AuthSecretInput {
  std::string user;
  std::string secret;
  std::optional<std::string> muser;
  std::optional<std::string> msecret;

  static constexpr auto kFields =
      params::record<AuthSecretInput>("AuthSecretInput", params::field("user", &AuthSecretInput::user),
                                      params::field("secret", &AuthSecretInput::secret),
                                      params::field("muser", &AuthSecretInput::muser),
                                      params::field("msecret", &AuthSecretInput::msecret))
          .positional_at_least(2);
};

// Change: only user required (an array of 1 to 4 elements); an absent or empty secret keeps the
// stored one of the same user.
struct AuthSecretSetInput {
  std::string user;
  std::optional<std::string> secret;
  std::optional<std::string> muser;
  std::optional<std::string> msecret;

  static constexpr auto kFields =
      params::record<AuthSecretSetInput>("AuthSecretSetInput", params::field("user", &AuthSecretSetInput::user),
                                         params::field("secret", &AuthSecretSetInput::secret),
                                         params::field("muser", &AuthSecretSetInput::muser),
                                         params::field("msecret", &AuthSecretSetInput::msecret));
};

params::Decoded<std::vector<AuthSecretInput>> read_secret_inputs(const nlohmann::json& v);
params::Decoded<std::vector<AuthSecretSetInput>> read_secret_set_inputs(const nlohmann::json& v);

// The rules of one credential (lengths in characters; the mutual pair complete), filed under
// "secrets[<index>].<field>" and "secrets[<index>].__all__".
void check_secret_input(const AuthSecretInput& input, std::size_t index, FieldErrors& errors);
void check_secret_input(const AuthSecretSetInput& input, std::size_t index, FieldErrors& errors);

// The credentials as a failed rule's value: [{"muser": ..., "user": ...}], nothing secret.
nlohmann::json credentials_without_secrets(const std::vector<AuthSecretInput>& inputs);
nlohmann::json credentials_without_secrets(const std::vector<AuthSecretSetInput>& inputs);

// The group name's rules (1 to 63 characters, the SAN name pattern) into `errors`.
void check_group_name(const std::string& name, FieldErrors& errors);

}  // namespace ndd::methods::unified_storage
