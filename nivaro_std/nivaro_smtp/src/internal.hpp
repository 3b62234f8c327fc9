#pragma once

#include <expected>
#include <string_view>

#include "nivaro_smtp/smtp.hpp"

namespace nivaro_smtp {

// A bare address (local@domain) safe to put in the envelope and a header.
std::expected<void, SmtpError> check_address(std::string_view address);

}  // namespace nivaro_smtp
