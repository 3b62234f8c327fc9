#include "config/url.hpp"

#include <cctype>
#include <charconv>
#include <memory>

#include <curl/curl.h>

namespace ndd::config {

namespace {

std::optional<UrlParts::Span> user_info(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::size_t begin = scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  auto at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < begin) return std::nullopt;
  return UrlParts::Span{begin, at};
}

// The part, or nothing when the URL has none.
std::optional<std::string> part(CURLU* h, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(h, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

UrlParts read_url(std::string_view url, bool any_scheme) {
  UrlParts out;
  out.user_info = user_info(url);
  if (url.find(':') == std::string_view::npos) return out;  // no scheme: libcurl reads nothing (and costs)
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(),
                         any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0) != CURLUE_OK)
    return out;
  out.readable = true;
  out.scheme = part(h.get(), CURLUPART_SCHEME).value_or("");
  for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.host = part(h.get(), CURLUPART_HOST).value_or("");
  if (const auto port = part(h.get(), CURLUPART_PORT)) {
    std::uint16_t n = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
    if (ec == std::errc{} && end == port->data() + port->size()) out.port = n;
  }
  out.credentials = !part(h.get(), CURLUPART_USER).value_or("").empty() ||
                    !part(h.get(), CURLUPART_PASSWORD).value_or("").empty();
  return out;
}

}  // namespace ndd::config
