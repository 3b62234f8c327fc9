/*
 * Tests the guest section in a fixed order and returns the text of the first refusal, or nothing
 * when all tests pass. The entry point checks the host name, the optional kms_host and
 * ssh_password_auth, the resolver when asked, the users and the boot commands, and last looks for
 * unknown keys. The helpers each receive the whole section and look up their own key. The order
 * decides which text a section with several faults gets, so moving a test changes replies.
 */
#include "methods/vm/guest_check.hpp"

#include <arpa/inet.h>

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/integer.hpp"

namespace ndd::methods::vm {

using nlohmann::json;

namespace {

// The first and last characters must be a letter or digit, and a single one is enough. The static
// is compiled once, on first use.
const RE2& hostname_pattern() {
  static const RE2 re(R"(^[a-zA-Z0-9]([a-zA-Z0-9\-_.]*[a-zA-Z0-9])?$)");
  return re;
}

// The port's digits are any Unicode decimal digits.
const RE2& kms_host_pattern() {
  // Four or five digits must follow the colon: "kms:1688" matches and "kms:80" does not.
  static const RE2 re(R"(^[a-zA-Z0-9\-_.]+:\p{Nd}{4,5}$)");
  return re;
}

// The closed set of accepted keys. A new section key has to be added here as well, or the last
// loop of check_guest_section refuses it.
constexpr std::array<std::string_view, 8> kTopLevel = {"hostname", "kms_host",  "ssh_password_auth", "resolver",
                                                      "users",    "boot_cmds", "run_cmds",          "operator-script"};

// Sixteen bytes hold an IPv6 address, the larger of the two results. inet_pton takes a bare
// numeric address, so a host name or a prefix length after a slash is refused.
bool is_ip_address(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::optional<std::string> check_hostname(const json& guest) {
  const auto it = guest.find("hostname");
  if (it == guest.end()) return "hostname item does not exist";
  if (!it->is_string()) return "hostname item is not a scalar";
  const auto& name = it->get_ref<const std::string&>();
  if (name.empty()) return "hostname item is empty";
  if (name.size() > 253) return fmt::format("hostname item is too long ({} chars, max 253)", name.size());
  if (!RE2::FullMatch(name, hostname_pattern())) return fmt::format("hostname item has invalid format << {} >>", name);
  std::size_t from = 0;
  // Walks the labels between dots, because the pattern lets dots and hyphens stand anywhere inside
  // the name: "a..b" matches it but has an empty label, and "a-.b" has a label ending in a hyphen.
  while (true) {
    const auto dot = name.find('.', from);
    const std::string label = name.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
    // The empty test must stay ahead of front() and back(), which are undefined on an empty
    // string.
    if (label.empty() || label.size() > 63) return fmt::format("hostname label << {} >> has invalid length", label);
    if (label.front() == '-' || label.back() == '-')
      return fmt::format("hostname label << {} >> starts or ends with a hyphen", label);
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  return std::nullopt;
}

std::optional<std::string> check_resolver(const json& guest) {
  const auto it = guest.find("resolver");
  if (it == guest.end()) return "resolver item does not exist";
  if (!it->is_object()) return "resolver item is not a HASH";
  const auto ns = it->find("name_server");
  if (ns == it->end()) return "name_server item does not exist";
  if (!ns->is_array()) return "name_server item is not an ARRAY";
  // An empty array passes, as there is no entry to refuse.
  for (const auto& server : *ns) {
    if (!server.is_string()) return "a child of name_server is not a scalar";
    if (!is_ip_address(server.get<std::string>())) return "a child of name_server is not an IP address";
  }
  return std::nullopt;
}

std::optional<std::string> check_users(const json& guest) {
  const auto it = guest.find("users");
  if (it == guest.end()) return "users item does not exist";
  if (!it->is_object()) return "users item is not a HASH";
  for (const auto& [name, user] : it->items()) {
    // Lengths are counted in bytes; names of 3 to 32 bytes pass.
    if (name.size() < 3) return "User has bad name";
    if (name.size() > 32) return "User name is too long";
    if (!user.is_object()) return fmt::format("User {} item is not an HASH", name);
    const auto password = user.find("password");
    if (password == user.end()) return fmt::format("User {} has no password", name);
    if (password->is_null()) return fmt::format("User {} has empty password", name);
    if (!password->is_string()) return fmt::format("The password item of {} user is not a SCALAR", name);
    if (const auto keys = user.find("ssh-authorized-keys"); keys != user.end()) {
      if (!keys->is_array()) return "ssh-authorized-keys item is not an ARRAY";
      for (const auto& key : *keys)
        if (!key.is_string()) return "ssh-authorized-keys ITEM is not a SCALAR";
    }
  }
  // Comes after the loop, so a malformed user is reported before a missing administrator. An empty
  // users object also ends here.
  if (!it->contains("root") && !it->contains("Administrator")) return "Neither root nor Administrator exists";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_guest_section(const json& guest, bool with_resolver) {
  if (!guest.is_object()) return "Top-level item is not a hash";
  if (auto refused = check_hostname(guest)) return refused;
  if (const auto kms = guest.find("kms_host"); kms != guest.end()) {
    if (!kms->is_string()) return "kms_host item is not a scalar";
    if (!RE2::FullMatch(kms->get<std::string>(), kms_host_pattern()))
      return fmt::format("kms_host item has fuzzy value << {} >>", kms->get<std::string>());
  }
  if (const auto auth = guest.find("ssh_password_auth"); auth != guest.end()) {
    // JSON booleans are ruled out before the conversion, so true and false are refused and do not
    // count as 1 and 0.
    const auto value = auth->is_boolean() ? std::nullopt : core::json_value_as_i64(*auth);
    if (!value || (*value != 0 && *value != 1)) return "ssh_password_auth must be 0 or 1";
  }
  if (with_resolver) {
    if (auto refused = check_resolver(guest)) return refused;
  }
  if (auto refused = check_users(guest)) return refused;
  if (const auto boot = guest.find("boot_cmds"); boot != guest.end()) {
    if (!boot->is_array()) return "boot_cmds item is not an array";
    for (const auto& cmd : *boot)
      if (!cmd.is_string()) return "boot_cmds ITEM is not a scalar";
  }
  // Runs last so that a fault in a known key is reported ahead of an unknown key.
  for (const auto& [name, _] : guest.items()) {
    if (std::ranges::find(kTopLevel, std::string_view(name)) == kTopLevel.end())
      return fmt::format("invalid toplevel item << {} >>", name);
  }
  return std::nullopt;
}

}  // namespace ndd::methods::vm
