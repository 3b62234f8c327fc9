// Where InfluxDB credentials may travel: both InfluxDB clients ask this before a request that
// carries a user name or password, so that a password never crosses a network in clear text.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace ndd::db::influx {

// Success for an https address, or a plain http one whose host is this machine's loopback
// ("localhost", 127.0.0.0/8, ::1, ::ffff:127.x.y.z); otherwise the refusal's text, which names
// the address with its user-info masked. An address that cannot be read is refused too.
Result<void, std::string> check_credentials_transport(std::string_view url);

// Whether the address carries a user name or password of its own (scheme://user:pass@host).
bool url_has_user_info(std::string_view url);

}  // namespace ndd::db::influx
