// What the iSCSI methods accept from a client: the names the SAN controller knows objects by,
// iSCSI qualified names, IPv4 networks, pool guids, and the CHAP credentials of the auth groups;
// the field validator's text of a failed rule; and the masking that keeps CHAP secrets out of
// every copy of a request or reply that is stored, logged or shown.
//
// Every pattern is ASCII only: no other script's digits, no Unicode case folding (a Kelvin sign
// is no "k").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/types/text.hpp"
#include "error/dispatcher_error.hpp"
#include "params/lenient.hpp"
#include "params/record.hpp"
#include "stores/contexts/san.hpp"

namespace ndd::domain::unified_storage {

using params::Decoded;

// 1 to 63 of a-z, 0-9, '.', '-', beginning and ending with a letter or digit.
bool is_san_name(std::string_view text);
// "iqn." yyyy "-" mm "." naming authority [":" unique part], the letters in either case.
bool is_iqn(std::string_view text);
// d.d.d.d/p with one to three digits per part and one or two for the prefix length (the text
// form only; what the numbers mean is the caller's).
bool is_cidr_text(std::string_view text);

using core::types::char_count;

// A pool (or dataset) guid given as text: a non-negative whole decimal number, plain ("401") or
// with a decimal exponent ("4.01e2"), of at most 20 digits once written plainly. The plain
// decimal text, or none when the text names no such number.
std::optional<std::string> parse_pool_guid(std::string_view text);
// The same, failing with TargetError UnknownPool carrying the text as given.
Result<std::string, error::DispatcherError> pool_guid_or_unknown(std::string_view text);
// A decimal text (a guid) as shown in a reply: a JSON integer when it has no ".", is not empty,
// and after its leading "-" holds at most 15 characters that read as a signed 64-bit integer;
// otherwise the text as a JSON string.
nlohmann::json display_to_json_number(std::string_view decimal);

// One failed rule of the field validator: the field (a path such as "portals[1].port", or
// "__all__" for a record-wide rule), the rule's code and its parameters ({"min", "max", "value"}
// as they apply; a secret's rule carries no value).
struct FieldRule {
  std::string field;
  std::string code;
  nlohmann::json params = nlohmann::json::object();

  friend bool operator==(const FieldRule&, const FieldRule&) = default;
};

// The validator's text: "<field>: Validation error: <code> [<params>]" per rule, one line each.
std::string render_rules(const std::vector<FieldRule>& rules);
// JsonRpcValidationError carrying the rendered rules.
error::DispatcherError validation_error(const std::vector<FieldRule>& rules);

// A length rule ("length" with min and/or max, and the value unless `secret`), or none when the
// text fits. Characters are counted.
std::optional<FieldRule> length_rule(std::string field, std::string_view text, std::optional<std::size_t> min,
                                     std::optional<std::size_t> max, bool secret = false);

// The CHAP credential given when an auth group is created (`secret` required) or changed
// (`secret` optional). Read from an object {"user", "secret", "muser", "msecret"} (absent or
// null optional members are no value); decoding texts never carry a secret. Written back as JSON
// (to_json) it holds `muser` and `user` only.
struct AuthSecretInput {
  std::string user;
  std::string secret;
  std::optional<std::string> muser;
  std::optional<std::string> msecret;

  static Decoded<AuthSecretInput> read(const nlohmann::json& v);
  // A JSON array of them (a record's field reader: params::field("secrets", &P::secrets,
  // &AuthSecretInput::read_list)); a failure names the element's index, never a value.
  static Decoded<std::vector<AuthSecretInput>> read_list(const nlohmann::json& v);
  // Every failed rule, under `prefix` (such as "secrets[0]."): user 1..255, secret 1..255,
  // muser ..255, msecret ..255; then, only when those passed, the mutual pair complete
  // ("mutual_chap" under "__all__").
  std::vector<FieldRule> validate(std::string_view prefix = {}) const;
  nlohmann::json to_json() const;
  stores::contexts::AuthSecretRecord record() const;
};

struct AuthSecretSetInput {
  std::string user;
  std::optional<std::string> secret;
  std::optional<std::string> muser;
  std::optional<std::string> msecret;

  static Decoded<AuthSecretSetInput> read(const nlohmann::json& v);
  static Decoded<std::vector<AuthSecretSetInput>> read_list(const nlohmann::json& v);
  // As AuthSecretInput, with secret ..255 when given.
  std::vector<FieldRule> validate(std::string_view prefix = {}) const;
  nlohmann::json to_json() const;
};

// The protocol of a volume mapping: "iscsi" or "nvme", read from the variant's name as a JSON
// string or as the only key of an object. Other JSON types fail with "invalid type: …, expected
// string or map", other names with "unknown variant `x`, expected `iscsi` or `nvme`".
enum class Protocol : std::uint8_t { Iscsi, Nvme };
Decoded<Protocol> read_protocol(const nlohmann::json& v);
std::string_view protocol_name(Protocol protocol) noexcept;
// read_protocol's protocol as its name, for a record that keeps it as text.
Decoded<std::string> read_protocol_name(const nlohmann::json& v);

// An initiator group a volume map request creates: {"name", "initiators", "networks"}.
struct NewInitiatorGroup {
  std::string name;
  std::vector<std::string> initiators;
  std::vector<std::string> networks;

  static constexpr auto kFields =
      params::record<NewInitiatorGroup>("NewInitiatorGroup", params::field("name", &NewInitiatorGroup::name),
                                        params::field("initiators", &NewInitiatorGroup::initiators),
                                        params::field("networks", &NewInitiatorGroup::networks))
          .positional_in_full();
  // The members in this order: name, initiators, networks.
  std::string to_json_text() const;
};

// The members that hold a CHAP secret.
bool is_chap_secret_member(std::string_view name) noexcept;
inline constexpr std::string_view kMaskedSecret = "***";
// Every value of a CHAP secret member, at any depth (objects inside arrays inside objects …),
// replaced by "***"; null values stay null.
void mask_chap_secrets(nlohmann::json& value);
nlohmann::json masked_chap_secrets(nlohmann::json value);
// A JSON text (a saved pending context, a body) with its secrets masked; a text that is no JSON
// gives "<unreadable>", never the text itself.
std::string masked_chap_text(std::string_view json_text);

}  // namespace ndd::domain::unified_storage
