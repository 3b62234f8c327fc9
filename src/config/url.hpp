// The one reader of URLs: the configuration's masking, the InfluxDB transport check and the test
// launcher's loopback check all read an address through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ndd::config {

struct UrlParts {
  // Where scheme://user:pass@host… keeps its user-info (it may be empty), read from the text alone
  // so that text no URL parser takes is still masked. The last '@' before the path ends it: a
  // password may hold '@' when it is not percent-encoded.
  struct Span {
    std::size_t begin;
    std::size_t end;  // the '@'
  };
  std::optional<Span> user_info;

  // The rest as libcurl reads the whole URL; empty when it cannot.
  bool readable = false;
  std::string scheme;                 // lower case
  std::string host;                   // IPv6 in brackets; an IPv4 address in its usual form ("127.1" is 127.0.0.1)
  std::optional<std::uint16_t> port;  // when the URL gives one
  bool credentials = false;           // a user name or password that is not empty
};

// `any_scheme`: a scheme libcurl has no protocol for is read too; otherwise such a URL is not
// readable.
UrlParts read_url(std::string_view url, bool any_scheme = false);

}  // namespace ndd::config
