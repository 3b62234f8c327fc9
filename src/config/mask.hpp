// URL masking beside mask_url_password (config.hpp), from the same reading of the user-info.
#pragma once

#include <string>
#include <string_view>

namespace ndd::config {

// `url` with its whole user-info (scheme://user:pass@host: user name and password) and any
// password=… parameter replaced by "***"; anything else is returned unchanged.
std::string mask_url_user_info(std::string_view url);

}  // namespace ndd::config
