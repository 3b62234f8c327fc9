#include "db/influx/transport.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "config/mask.hpp"
#include "core/ip_address.hpp"

namespace ndd::db::influx {

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

UrlHandle parse(std::string_view url) {
  UrlHandle h(curl_url(), &curl_url_cleanup);
  if (!h) return h;
  if (curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) h.reset();
  return h;
}

std::string part(CURLU* h, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(h, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

bool equals_lower(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

Result<void, std::string> check_credentials_transport(std::string_view url) {
  auto refuse = [&] {
    return unexpected(fmt::format(
        "InfluxDB credentials are sent only over https or to a loopback address, not to {}",
        config::mask_url_user_info(url)));
  };
  auto h = parse(url);
  if (!h) return refuse();
  if (equals_lower(part(h.get(), CURLUPART_SCHEME), "https")) return {};
  if (equals_lower(part(h.get(), CURLUPART_SCHEME), "http") && core::is_loopback_host(part(h.get(), CURLUPART_HOST)))
    return {};
  return refuse();
}

bool url_has_user_info(std::string_view url) {
  auto h = parse(url);
  if (!h) return false;
  return !part(h.get(), CURLUPART_USER).empty() || !part(h.get(), CURLUPART_PASSWORD).empty();
}

}  // namespace ndd::db::influx
