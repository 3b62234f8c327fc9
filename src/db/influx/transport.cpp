#include "db/influx/transport.hpp"

#include <fmt/format.h>

#include "config/mask.hpp"
#include "config/url.hpp"
#include "core/ip_address.hpp"

namespace ndd::db::influx {

Result<void, std::string> check_credentials_transport(std::string_view url) {
  const auto parts = config::read_url(url);
  if (parts.scheme == "https") return {};
  if (parts.scheme == "http" && core::is_loopback_host(parts.host)) return {};
  return unexpected(fmt::format(
      "InfluxDB credentials are sent only over https or to a loopback address, not to {}",
      config::mask_url_user_info(url)));
}

bool url_has_user_info(std::string_view url) { return config::read_url(url).credentials; }

}  // namespace ndd::db::influx
