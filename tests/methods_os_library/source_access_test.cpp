// The address guard of library sources and the fetch of a manifest against a local stand-in
// library over HTTP and HTTPS.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/os_library/source_access.hpp"
#include "methods_os_library/library_server.hpp"
#include "road/journal_claim.hpp"
#include "support/run.hpp"

namespace {

using namespace ndd::domain::os_library;
using os_library_test::LibraryServer;
using Kind = ndd::error::OsLibraryError::Kind;

TEST(LibraryGuard, BlockedAddressClasses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},       {"0.0.0.0", true},         {"10.0.0.1", true},        {"100.64.0.1", true},
      {"100.127.255.255", true}, {"100.128.0.1", false},    {"100.63.255.255", false}, {"169.254.169.254", true},
      {"172.31.0.1", true},      {"172.32.0.1", false},     {"192.168.1.1", true},     {"255.255.255.255", true},
      {"224.0.0.1", true},       {"240.0.0.1", true},       {"192.0.2.1", true},       {"198.18.0.1", true},
      {"93.184.216.34", false},  {"::", true},              {"::1", true},             {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", true},  {"::127.0.0.1", true},     {"64:ff9b::7f00:1", true}, {"2002:7f00:1::1", true},
      {"2001:0:4136:e378::1", true}, {"fe80::1", true},     {"fc00::1", true},         {"fd12::1", true},
      {"ff02::1", true},         {"2001:db8::1", true},     {"2606:4700::1111", false}, {"not an address", true},
  };
  for (auto [address, blocked] : cases) EXPECT_EQ(is_blocked_address(address), blocked) << address;
}

struct GuardCase {
  const char* name;
  std::string url;
  bool allow_insecure;
  std::optional<Kind> kind;  // none: accepted
  std::string message;       // the client's whole message, or empty
};

class LibraryAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { set_library_net_overrides(server_.overrides()); }
  void TearDown() override { set_library_net_overrides(std::nullopt); }
  LibraryServer server_{false};
};

TEST_F(LibraryAccessTest, GuardRefusals) {
  const std::string port = std::to_string(server_.port());
  const GuardCase cases[] = {
      {"https accepted", "https://public.test/lib", false, std::nullopt, ""},
      {"scheme in capitals", "HTTPS://public.test/lib", false, std::nullopt, ""},
      {"the test server", "http://library.test:" + port, true, std::nullopt, ""},
      {"http without allowance", "http://public.test/lib", false, Kind::InsecureScheme,
       "Insecure scheme: HTTPS is required unless HTTP is explicitly allowed (http://public.test/lib)"},
      {"ftp", "ftp://public.test/lib", true, Kind::InvalidUrl, "Invalid base_url: unsupported scheme 'ftp' (only http/https)"},
      {"file", "file:///etc/passwd", true, Kind::InvalidUrl, "Invalid base_url: unsupported scheme 'file' (only http/https)"},
      {"no scheme", "public.test/lib", true, Kind::InvalidUrl, ""},
      {"user info", "https://user:secret@public.test/lib", true, Kind::InvalidUrl,
       "Invalid base_url: https://***@public.test/lib: user info is not allowed"},
      {"a token as user info", "https://ghp_s3cr3t@public.test/lib", true, Kind::InvalidUrl,
       "Invalid base_url: https://***@public.test/lib: user info is not allowed"},
      {"a backslash", "https://public.test\\@127.0.0.1/", true, Kind::InvalidUrl, ""},
      {"a control character", "https://public.test/\x01", true, Kind::InvalidUrl, ""},
      {"a space", "https://public.test/a b", true, Kind::InvalidUrl, ""},
      {"loopback", "http://127.0.0.1/", true, Kind::SsrfBlocked,
       "base_url host is blocked (loopback/link-local/metadata): 127.0.0.1 resolves to blocked address 127.0.0.1"},
      {"loopback as a number", "http://2130706433/", true, Kind::SsrfBlocked, ""},
      {"loopback in hex", "http://0x7f.1/", true, Kind::SsrfBlocked, ""},
      {"metadata", "https://169.254.169.254/", true, Kind::SsrfBlocked, ""},
      {"one private answer", "https://mixed.test/", true, Kind::SsrfBlocked,
       "base_url host is blocked (loopback/link-local/metadata): mixed.test resolves to blocked address 10.1.2.3"},
      {"an IPv6 literal", "https://[2606:4700::1111]/", true, Kind::SsrfBlocked, ""},
      {"no such name", "https://nowhere.test/", true, Kind::SsrfBlocked,
       "base_url host is blocked (loopback/link-local/metadata): DNS resolve failed for nowhere.test: Name or service not known"},
      {"a port not allowed", "https://public.test:8443/", true, Kind::SsrfBlocked, ""},
      {"a management address", "https://172.17.127.1/", true, Kind::SsrfBlocked, ""},
  };
  LibraryAccess access;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = nivaro_test::run(check_library_url(access, c.url, c.allow_insecure));
    if (!c.kind) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), *c.kind) << got.error().message();
    if (!c.message.empty()) EXPECT_EQ(got.error().message(), c.message);
  }
  // The cluster's own address is refused even where its class would pass.
  access.own_addresses = {"93.184.216.34"};
  auto own = nivaro_test::run(check_library_url(access, "https://public.test/", false));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().kind(), Kind::SsrfBlocked);
  // A configured port is a port a source may use.
  access.ports = {8443};
  EXPECT_TRUE(nivaro_test::run(check_library_url(LibraryAccess{.ports = {8443}}, "https://public.test:8443/", false)));
}

TEST_F(LibraryAccessTest, ManifestUrlJoinsTheText) {
  EXPECT_EQ(manifest_url("https://a.test/lib//"), "https://a.test/lib/manifest.json");
  EXPECT_EQ(manifest_url("https://a.test/lib?x=1"), "https://a.test/lib?x=1/manifest.json");
}

TEST_F(LibraryAccessTest, FetchOutcomes) {
  const std::string big(kMaxManifestBytes, ' ');
  server_.answer("/ok/manifest.json", os_library_test::ok(R"({"schema_version": 1})"));
  server_.answer("/moved/manifest.json", os_library_test::status(302, "Location: http://library.test/ok/\r\n"));
  server_.answer("/big/manifest.json",
                 {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", kMaxManifestBytes + 1)});
  server_.answer("/exact/manifest.json", os_library_test::ok(big));
  server_.answer("/unannounced/manifest.json",
                 {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big + "x"});
  server_.answer("/latin1/manifest.json", os_library_test::ok("{\"name\": \"caf\xE9\"}"));
  server_.answer("/slow/manifest.json", {os_library_test::ok("{}").raw, std::chrono::milliseconds(2500)});
  struct Case {
    const char* name;
    std::string path;
    std::optional<long> http_status;
    std::string message;  // empty: fetched
  };
  const Case cases[] = {
      {"fetched", "/ok", std::nullopt, ""},
      {"trailing slashes", "/ok//", std::nullopt, ""},
      {"exactly the limit", "/exact", std::nullopt, ""},
      {"not found", "/missing", 404, "Library source is unreachable: HTTP 404"},
      {"a redirect is not followed", "/moved", 302, "Library source is unreachable: HTTP 302"},
      {"announced too large", "/big", std::nullopt,
       "Library source is unreachable: manifest too large: 104857601 bytes > 104857600 limit"},
      {"read too large", "/unannounced", std::nullopt,
       "Library source is unreachable: manifest exceeds 104857600 bytes limit"},
      {"not UTF-8", "/latin1", std::nullopt, "manifest.json parse error: manifest not UTF-8: invalid utf-8 sequence of 1 bytes from index 13"},
      {"too slow", "/slow", std::nullopt, "Library source is unreachable: "},
  };
  const LibraryAccess access{.timeout_secs = 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = nivaro_test::run(fetch_manifest(access, server_.base() + c.path));
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().error.message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().http_status, c.http_status);
    EXPECT_TRUE(got.error().error.message().starts_with(c.message)) << got.error().error.message();
  }
  EXPECT_EQ(server_.last_request_line(), "GET /slow/manifest.json HTTP/1.1");
}

TEST_F(LibraryAccessTest, NoProxyFromTheEnvironment) {
  server_.answer("/ok/manifest.json", os_library_test::ok(R"({"schema_version": 1})"));
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto got = nivaro_test::run(fetch_manifest(LibraryAccess{.timeout_secs = 2}, server_.base() + "/ok"));
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(got) << got.error().error.message();
}

TEST(LibraryAccessTls, HttpsWithTheTestAuthority) {
  LibraryServer server(true);
  server.answer("/lib/manifest.json", os_library_test::ok(R"({"schema_version": 1})"));
  set_library_net_overrides(server.overrides());
  auto got = nivaro_test::run(fetch_manifest(LibraryAccess{.timeout_secs = 5}, server.base() + "/lib"));
  EXPECT_TRUE(got) << got.error().error.message();
  // Without the test's authority the certificate is not trusted.
  auto untrusted = server.overrides();
  untrusted.ca_file.clear();
  set_library_net_overrides(untrusted);
  auto refused = nivaro_test::run(fetch_manifest(LibraryAccess{.timeout_secs = 5}, server.base() + "/lib"));
  set_library_net_overrides(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.kind(), Kind::ManifestUnreachable);
}

// The whole user info: a user name alone may be the credential ("https://TOKEN@host/").
TEST(LibraryJournal, UrlCredentialsAreMasked) {
  nlohmann::json params = {{"name", "n"}, {"base_url", "https://op:hunter2@lib.example/x"}};
  ndd::road::mask_journalled_params("os-library-set", params);
  EXPECT_EQ(params["base_url"], "https://***@lib.example/x");
  nlohmann::json positional = nlohmann::json::array({"n", "https://op:hunter2@lib.example/x"});
  ndd::road::mask_journalled_params("os-library-set", positional);
  EXPECT_EQ(positional[1], "https://***@lib.example/x");
  nlohmann::json token = {{"name", "n"}, {"base_url", "https://ghp_s3cr3t@lib.example/"}};
  ndd::road::mask_journalled_params("os-library-set", token);
  EXPECT_EQ(token["base_url"], "https://***@lib.example/");
}

}  // namespace
