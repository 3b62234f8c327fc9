// The check of a new VM's guest section (host name, users with passwords and keys, name
// resolution, key management host, boot commands): the first refusal's text, or none. Shared by
// the methods that create VMs. It only reads the section.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ndd::methods::vm {

// `check_resolver` adds the tests of the resolver part (run once its defaults are filled in).
std::optional<std::string> check_guest_section(const nlohmann::json& guest, bool check_resolver);

}  // namespace ndd::methods::vm
