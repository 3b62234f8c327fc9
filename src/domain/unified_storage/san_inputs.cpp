#include "domain/unified_storage/san_inputs.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "error/target.hpp"
#include "params/record.hpp"

namespace ndd::domain::unified_storage {

using nlohmann::json;

namespace {

bool full_match(std::string_view text, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

const RE2& name_re() {
  static const RE2 re("[a-z0-9]([a-z0-9.-]{0,61}[a-z0-9])?", RE2::Quiet);
  return re;
}
const RE2& iqn_re() {
  static const RE2 re("[iI][qQ][nN]\\.[0-9]{4}-[0-9]{2}\\.[A-Za-z0-9.-]+(:[A-Za-z0-9.:_-]+)?", RE2::Quiet);
  return re;
}
const RE2& cidr_re() {
  static const RE2 re("[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}/[0-9]{1,2}", RE2::Quiet);
  return re;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A parameter value as the validator prints it: Number(1), String("x"), Array([...]), Null.
std::string debug_value(const json& v) {
  if (v.is_null()) return "Null";
  if (v.is_boolean()) return fmt::format("Bool({})", v.get<bool>());
  if (v.is_number()) return fmt::format("Number({})", v.dump());
  if (v.is_string()) return fmt::format("String({})", v.dump());
  if (v.is_array()) {
    std::string out = "Array([";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + debug_value(v[i]);
    return out + "])";
  }
  std::string out = "Object({";
  bool first = true;
  for (const auto& [k, member] : v.items()) {
    out += fmt::format("{}{}: {}", first ? "" : ", ", json(k).dump(), debug_value(member));
    first = false;
  }
  return out + "})";
}

// A member of a credential object: absent, null (no value) or a string. The text of a failure
// names the member, never its value.
Decoded<std::optional<std::string>> credential_member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

template <class R>
Decoded<R> read_credential(const json& v, std::string_view name, bool secret_required) {
  if (!v.is_object()) return unexpected(fmt::format("invalid type: expected struct {}", name));
  R out;
  auto user = credential_member(v, "user");
  if (!user) return unexpected(std::move(user.error()));
  if (!*user) return unexpected(params::missing_field("user"));
  out.user = std::move(**user);
  auto secret = credential_member(v, "secret");
  if (!secret) return unexpected(std::move(secret.error()));
  if constexpr (std::is_same_v<decltype(out.secret), std::string>) {
    if (!*secret && secret_required) return unexpected(params::missing_field("secret"));
    if (*secret) out.secret = std::move(**secret);
  } else {
    out.secret = std::move(*secret);
  }
  auto muser = credential_member(v, "muser");
  if (!muser) return unexpected(std::move(muser.error()));
  out.muser = std::move(*muser);
  auto msecret = credential_member(v, "msecret");
  if (!msecret) return unexpected(std::move(msecret.error()));
  out.msecret = std::move(*msecret);
  return out;
}

template <class R>
Decoded<std::vector<R>> read_credentials(const json& v) {
  if (!v.is_array()) return unexpected(std::string("invalid type: expected a sequence of credentials"));
  std::vector<R> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto one = R::read(v[i]);
    if (!one) return unexpected(fmt::format("credential {}: {}", i, one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

std::vector<FieldRule> credential_rules(std::string_view prefix, const std::string& user,
                                        const std::optional<std::string>& secret, bool secret_required,
                                        const std::optional<std::string>& muser,
                                        const std::optional<std::string>& msecret) {
  std::vector<FieldRule> rules;
  const std::string p(prefix);
  if (auto r = length_rule(p + "user", user, 1, 255)) rules.push_back(std::move(*r));
  if (secret) {
    if (auto r = length_rule(p + "secret", *secret, secret_required ? std::optional<std::size_t>(1) : std::nullopt, 255,
                             true))
      rules.push_back(std::move(*r));
  }
  if (muser)
    if (auto r = length_rule(p + "muser", *muser, std::nullopt, 255)) rules.push_back(std::move(*r));
  if (msecret)
    if (auto r = length_rule(p + "msecret", *msecret, std::nullopt, 255, true)) rules.push_back(std::move(*r));
  if (rules.empty()) {
    const bool muser_set = muser && !muser->empty();
    const bool msecret_set = msecret && !msecret->empty();
    if (muser_set != msecret_set) rules.push_back({p + "__all__", "mutual_chap", json::object()});
  }
  return rules;
}

json credential_json(const std::string& user, const std::optional<std::string>& muser) {
  return json{{"muser", muser ? json(*muser) : json(nullptr)}, {"user", user}};
}

}  // namespace

bool is_san_name(std::string_view text) { return full_match(text, name_re()); }
bool is_iqn(std::string_view text) { return full_match(text, iqn_re()); }
bool is_cidr_text(std::string_view text) { return full_match(text, cidr_re()); }

json display_to_json_number(std::string_view decimal) {
  if (decimal.empty() || decimal.find('.') != std::string_view::npos) return json(std::string(decimal));
  const auto digits = decimal.find_first_not_of('-');
  const std::size_t rest = digits == std::string_view::npos ? 0 : decimal.size() - digits;
  if (rest == 0 || rest > 15) return json(std::string(decimal));
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
  if (ec != std::errc() || end != decimal.data() + decimal.size()) return json(std::string(decimal));
  return json(value);
}

std::optional<std::string> parse_pool_guid(std::string_view text) {
  // mantissa: digits [ "." digits ], at least one digit; optional exponent e[+-]digits.
  std::size_t i = 0;
  std::string digits;
  std::int64_t point_shift = 0;  // digits written after the point
  bool any = false;
  while (i < text.size() && ascii_digit(text[i])) digits += text[i++], any = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && ascii_digit(text[i])) digits += text[i++], ++point_shift, any = true;
  }
  if (!any) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !ascii_digit(text[i])) return std::nullopt;
    while (i < text.size() && ascii_digit(text[i])) {
      exponent = exponent * 10 + (text[i++] - '0');
      if (exponent > 1000) return std::nullopt;  // far beyond any guid
    }
    if (negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  std::int64_t shift = exponent - point_shift;  // value = digits * 10^shift
  if (shift < 0) {
    // Only trailing zeros may be cut: a guid is a whole number.
    const auto cut = static_cast<std::size_t>(-shift);
    if (cut > digits.size()) {
      if (std::ranges::any_of(digits, [](char c) { return c != '0'; })) return std::nullopt;
      digits = "0";
    } else {
      if (std::any_of(digits.end() - static_cast<std::ptrdiff_t>(cut), digits.end(), [](char c) { return c != '0'; }))
        return std::nullopt;
      digits.resize(digits.size() - cut);
    }
    shift = 0;
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return std::string("0");
  digits.erase(0, first);
  if (digits.size() + static_cast<std::size_t>(shift) > 20) return std::nullopt;
  digits.append(static_cast<std::size_t>(shift), '0');
  return digits;
}

Result<std::string, error::DispatcherError> pool_guid_or_unknown(std::string_view text) {
  if (auto guid = parse_pool_guid(text)) return std::move(*guid);
  return unexpected(error::DispatcherError(error::TargetError::UnknownPool(std::string(text))));
}

std::string render_rules(const std::vector<FieldRule>& rules) {
  std::string out;
  for (const auto& r : rules) {
    if (!out.empty()) out += '\n';
    std::string params;
    for (const auto& [k, v] : r.params.items())
      params += fmt::format("{}{}: {}", params.empty() ? "" : ", ", json(k).dump(), debug_value(v));
    out += fmt::format("{}: Validation error: {} [{{{}}}]", r.field, r.code, params);
  }
  return out;
}

error::DispatcherError validation_error(const std::vector<FieldRule>& rules) {
  return error::DispatcherError::JsonRpcValidationError(render_rules(rules));
}

std::optional<FieldRule> length_rule(std::string field, std::string_view text, std::optional<std::size_t> min,
                                     std::optional<std::size_t> max, bool secret) {
  const std::size_t n = char_count(text);
  if ((!min || n >= *min) && (!max || n <= *max)) return std::nullopt;
  json params = json::object();
  if (max) params["max"] = *max;
  if (min) params["min"] = *min;
  if (!secret) params["value"] = std::string(text);
  return FieldRule{std::move(field), "length", std::move(params)};
}

Decoded<AuthSecretInput> AuthSecretInput::read(const json& v) {
  return read_credential<AuthSecretInput>(v, "AuthSecretInput", true);
}
Decoded<std::vector<AuthSecretInput>> AuthSecretInput::read_list(const json& v) {
  return read_credentials<AuthSecretInput>(v);
}
std::vector<FieldRule> AuthSecretInput::validate(std::string_view prefix) const {
  return credential_rules(prefix, user, secret, true, muser, msecret);
}
json AuthSecretInput::to_json() const { return credential_json(user, muser); }
stores::contexts::AuthSecretRecord AuthSecretInput::record() const { return {user, secret, muser, msecret}; }

Decoded<AuthSecretSetInput> AuthSecretSetInput::read(const json& v) {
  return read_credential<AuthSecretSetInput>(v, "AuthSecretSetInput", false);
}
Decoded<std::vector<AuthSecretSetInput>> AuthSecretSetInput::read_list(const json& v) {
  return read_credentials<AuthSecretSetInput>(v);
}
std::vector<FieldRule> AuthSecretSetInput::validate(std::string_view prefix) const {
  return credential_rules(prefix, user, secret, false, muser, msecret);
}
json AuthSecretSetInput::to_json() const { return credential_json(user, muser); }

Decoded<Protocol> read_protocol(const json& v) {
  const json* name = nullptr;
  if (v.is_string()) {
    name = &v;
  } else if (v.is_object() && v.size() == 1) {
    const std::string key = v.begin().key();
    if (key == "iscsi") return Protocol::Iscsi;
    if (key == "nvme") return Protocol::Nvme;
    return unexpected(fmt::format("unknown variant `{}`, expected `iscsi` or `nvme`", key));
  }
  if (name == nullptr) return unexpected(params::invalid_type(v, "string or map"));
  const auto& text = name->get_ref<const std::string&>();
  if (text == "iscsi") return Protocol::Iscsi;
  if (text == "nvme") return Protocol::Nvme;
  return unexpected(fmt::format("unknown variant `{}`, expected `iscsi` or `nvme`", text));
}

std::string_view protocol_name(Protocol protocol) noexcept { return protocol == Protocol::Nvme ? "nvme" : "iscsi"; }

Decoded<std::string> read_protocol_name(const json& v) {
  auto protocol = read_protocol(v);
  if (!protocol) return unexpected(std::move(protocol.error()));
  return std::string(protocol_name(*protocol));
}

std::string NewInitiatorGroup::to_json_text() const {
  return fmt::format("{{\"name\":{},\"initiators\":{},\"networks\":{}}}", json(name).dump(), json(initiators).dump(),
                     json(networks).dump());
}

bool is_chap_secret_member(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"secret", "msecret", "chap_secret", "chap_msecret"};
  return std::ranges::find(kNames, name) != kNames.end();
}

void mask_chap_secrets(json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_chap_secret_member(it.key()) && !it.value().is_null())
        it.value() = kMaskedSecret;
      else
        mask_chap_secrets(it.value());
    }
  } else if (value.is_array()) {
    for (auto& element : value) mask_chap_secrets(element);
  }
}

json masked_chap_secrets(json value) {
  mask_chap_secrets(value);
  return value;
}

std::string masked_chap_text(std::string_view json_text) {
  json parsed = json::parse(json_text, nullptr, false);
  if (parsed.is_discarded()) return "<unreadable>";
  mask_chap_secrets(parsed);
  return parsed.dump();
}

}  // namespace ndd::domain::unified_storage
