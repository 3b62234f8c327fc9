/*
 * Guards and performs the download of a library manifest, and builds the security log records
 * about libraries. A URL first passes check_library_url, which parses it, applies the scheme and
 * port rules, resolves the host and refuses it if a resulting address is blocked or belongs to the
 * cluster. fetch_manifest then hands curl that parsed URL with the checked addresses pinned, while
 * callbacks sharing one Transfer enforce the status, size, cancellation and address rules. The
 * process-wide network overrides sit behind a mutex and are read as copies. The last functions
 * decide visibility by VDC and write events, either durably before going on or without returning a
 * result.
 */
#include "domain/os_library/source_access.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stop_token>

#include <curl/curl.h>
#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "config/config.hpp"
#include "config/mask.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/run_blocking.hpp"
#include "db/entities/node/node.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "error/security_intent.hpp"
#include "frame/caller.hpp"
#include "frame/route_context.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "security_log/emit.hpp"
#include "security_log/security_log.hpp"
#include "services/services.hpp"

namespace ndd::domain::os_library {

using error::OsLibraryError;
using nlohmann::json;

namespace {

// Guards g_overrides, which the setter may replace while a check or a fetch runs on another
// thread.
std::mutex g_overrides_mutex;
std::optional<LibraryNetOverrides> g_overrides;

// Returns a copy, so the lock is not held across a co_await and a running check keeps the values
// it started with even if the setter is called meanwhile.
std::optional<LibraryNetOverrides> overrides() {
  std::lock_guard lock(g_overrides_mutex);
  return g_overrides;
}

using Curlu = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// A part the URL does not have gives none, not an empty string, so callers can test for presence.
// curl allocates the text, so it is copied and released with curl_free before returning.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

std::string lower(std::string s) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which
  // bytes above 0x7f become where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool v4_blocked(std::uint32_t a) {
  const std::uint8_t o1 = a >> 24, o2 = (a >> 16) & 0xff, o3 = (a >> 8) & 0xff;
  if (o1 == 0 || o1 == 10 || o1 == 127) return true;
  if (o1 == 100 && o2 >= 64 && o2 <= 127) return true;       // shared address space
  if (o1 == 169 && o2 == 254) return true;                   // link-local, cloud metadata
  if (o1 == 172 && o2 >= 16 && o2 <= 31) return true;
  if (o1 == 192 && o2 == 168) return true;
  if (o1 == 192 && o2 == 0 && (o3 == 0 || o3 == 2)) return true;  // protocol assignments, documentation
  if (o1 == 192 && o2 == 88 && o3 == 99) return true;             // 6to4 relay anycast
  if (o1 == 198 && (o2 == 18 || o2 == 19)) return true;           // benchmarking
  if (o1 == 198 && o2 == 51 && o3 == 100) return true;
  if (o1 == 203 && o2 == 0 && o3 == 113) return true;
  return o1 >= 224;  // multicast, reserved, broadcast
}

// Takes the 16 bytes in network order. The final test already refuses whatever lies outside
// 2000::/3, so of the checks before it those for 6to4, Teredo, documentation and ORCHID are the
// ones that change the result; a new exclusion inside 2000::/3 must be added above that last line.
bool v6_blocked(const std::array<std::uint8_t, 16>& b) {
  // Joins two bytes into one 16-bit group, high byte first: bytes 0x20 0x01 give 0x2001, the first
  // group of 2001:db8::1.
  auto word = [&](int i) { return static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]); };
  bool first80_zero = true;
  for (int i = 0; i < 5; ++i) first80_zero = first80_zero && word(i) == 0;
  if (first80_zero && (word(5) == 0 || word(5) == 0xffff)) return true;  // ::, ::1, compatible, mapped
  const std::uint16_t w0 = word(0);
  if (w0 == 0x0064 && word(1) == 0xff9b) return true;  // NAT64 (64:ff9b::/96 and 64:ff9b:1::/48)
  if (w0 == 0x2002) return true;                       // 6to4
  if (w0 == 0x2001 && word(1) == 0x0000) return true;  // Teredo
  if (w0 == 0x2001 && word(1) == 0x0db8) return true;  // documentation
  // The mask drops the low four bits of the second group, so 2001:10:: to 2001:1f:ffff:... match,
  // which is a /28.
  if (w0 == 0x2001 && (word(1) & 0xfff0) == 0x0010) return true;  // ORCHID
  if (w0 == 0x0100 && word(1) == 0 && word(2) == 0 && word(3) == 0) return true;  // discard
  if ((w0 & 0xfe00) == 0xfc00) return true;  // unique local
  if ((w0 & 0xffc0) == 0xfe80 || (w0 & 0xffc0) == 0xfec0) return true;  // link-local, site-local
  if ((w0 & 0xff00) == 0xff00) return true;  // multicast
  // Keeps the top three bits: 0x2a00 and 0x3fff both give 0x2000 and pass, 0x4000 does not.
  return (w0 & 0xe000) != 0x2000;            // only global unicast 2000::/3 is a source
}

// The usual text form of an address, or none when it is not one.
std::optional<std::string> canonical(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, out, sizeof out)) return std::string(out);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1 && ::inet_ntop(AF_INET6, &v6, out, sizeof out))
    return std::string(out);
  return std::nullopt;
}

// Addresses are compared as text throughout, and inet_ntop gives one spelling for each address. A
// family other than IPv4 or IPv6 gives an empty string, which system_resolve leaves out.
std::string sockaddr_text(const sockaddr* sa) {
  char out[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, out, sizeof out);
  else if (sa->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, out, sizeof out);
  return out;
}

// Blocks while the name is looked up, so it is run through a blocking pool. Returns the addresses
// in resolver order without duplicates, or the resolver's error text.
Result<std::vector<std::string>, std::string> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing an address again for datagram and raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no service name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return unexpected(std::string(::gai_strerror(rc)));
  std::vector<std::string> out;
  for (auto* p = res; p != nullptr; p = p->ai_next) {
    auto text = sockaddr_text(p->ai_addr);
    if (!text.empty() && std::ranges::find(out, text) == out.end()) out.push_back(std::move(text));
  }
  ::freeaddrinfo(res);
  return out;
}

// Lenient by design of the loop: an entry that is not a whole number from 1 to 65535 is dropped
// and the rest are kept. "8080, 8443,,x,70000" gives 8080 and 8443.
std::vector<std::uint16_t> parse_ports(std::string_view list) {
  std::vector<std::uint16_t> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), port);
    // The end check refuses trailing text such as "80a", which from_chars alone would read as 80;
    // a value too large for 16 bits sets ec.
    if (ec == std::errc() && end == item.data() + item.size() && port != 0) out.push_back(port);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Without a configured pool the caller gets a new one-thread pool and must hold the pointer until
// its job has finished.
std::shared_ptr<core::runtime::BlockingPool> pool_of(const LibraryAccess& access) {
  return access.pool ? access.pool : core::runtime::make_blocking_pool(1);
}

// The position of the first byte that does not continue a well-formed UTF-8 sequence.
std::optional<std::string> utf8_error(std::string_view s) {
  std::size_t i = 0;
  const auto n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    // The range allowed for the second byte. Some lead bytes narrow it: 0xe0 and 0xf0 to exclude
    // overlong forms, 0xed to exclude surrogates, 0xf4 to stay at or below U+10FFFF. Later bytes
    // use the full 0x80 to 0xbf.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c == 0xe0) { len = 3; lo = 0xa0; }
    else if (c >= 0xe1 && c <= 0xec) len = 3;
    else if (c == 0xed) { len = 3; hi = 0x9f; }
    else if (c >= 0xee && c <= 0xef) len = 3;
    else if (c == 0xf0) { len = 4; lo = 0x90; }
    else if (c >= 0xf1 && c <= 0xf3) len = 4;
    else if (c == 0xf4) { len = 4; hi = 0x8f; }
    else return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    // Here k is also the number of bytes accepted before the bad one: for e2 82 28 at index 0, the
    // byte 28 fails at k = 2 and the text says 2 bytes from index 0.
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const auto d = static_cast<unsigned char>(s[i + k]);
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xbf))
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += len;
  }
  return std::nullopt;
}

// State shared by the curl callbacks and fetch_manifest for one request. The callbacks note their
// reason for stopping here, because curl itself reports just a general failure when a callback
// aborts.
struct Transfer {
  std::string body;
  // Borrowed from the GuardedUrl in fetch_manifest, which must outlive the transfer.
  const std::vector<std::string>* addresses = nullptr;
  std::stop_token stop;
  CURL* handle = nullptr;
  std::optional<long> refused_status;
  std::optional<std::string> limit_error;
  bool head_received = false;  // the answer's head is in: what fails now is the body
};

// curl calls this once per header line. Returning anything other than n aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // The blank line ends the head; until then the status and length are not judged.
  if (line != "\r\n" && line != "\n") return n;
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  // An interim answer such as 100 has its own head and is followed by the real one, so it must not
  // be refused.
  if (code >= 100 && code < 200) return n;
  // Redirects are refused here as well, since they are not followed: a 302 ends up as "HTTP 302".
  if (code < 200 || code > 299) {
    t->refused_status = code;
    return 0;
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  // The length is -1 when the server announces none, which passes this test; on_body then enforces
  // the limit on what arrives.
  if (announced > static_cast<curl_off_t>(kMaxManifestBytes)) {
    t->limit_error = fmt::format("manifest too large: {} bytes > {} limit", announced, kMaxManifestBytes);
    return 0;
  }
  t->head_received = true;
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so the body never grows past the limit; a body of exactly
  // kMaxManifestBytes is accepted.
  if (t->body.size() + n > kMaxManifestBytes) {
    t->limit_error = fmt::format("manifest exceeds {} bytes limit", kMaxManifestBytes);
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// A nonzero result makes curl abort, which is how a stop request ends a transfer already under
// way.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// The last word on where the fetch connects: only to an address the guard checked.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const auto text = sockaddr_text(&address->addr);
  // The match is by text, so the checked addresses must be in the form inet_ntop writes, including
  // those from a resolve override. CURL_SOCKET_BAD makes the connection attempt fail.
  if (std::ranges::find(*t->addresses, text) == t->addresses->end()) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype, address->protocol);
}

}  // namespace

// Passing none removes the overrides. Checks that already took their copy are not affected.
void set_library_net_overrides(std::optional<LibraryNetOverrides> value) {
  std::lock_guard lock(g_overrides_mutex);
  g_overrides = std::move(value);
}

// Text that is not a numeric address counts as blocked, so a host name or a malformed value cannot
// pass.
bool is_blocked_address(std::string_view address) {
  std::string s(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return v4_blocked(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &v6, 16);
    return v6_blocked(b);
  }
  return true;
}

// Collects what a check needs from the running services. The cluster's own addresses are gathered
// so that a library URL cannot point back at them, even when they are public.
LibraryAccess LibraryAccess::from(const frame::PortSource& source) {
  const auto& services = source.services();
  LibraryAccess out;
  out.pool = services.blocking.http;
  out.timeout_secs = services.config.os_library_sync_timeout;
  out.ports = parse_ports(services.config.os_library_ports);
  // A setting holding a host name instead of an address is skipped, since canonical returns none
  // for it.
  for (const auto* text : {&services.config.cluster_management_ip, &services.config.amqp_host})
    if (auto address = canonical(*text)) out.own_addresses.push_back(std::move(*address));
  // Read from the database on each check instead of once here, so nodes added later are included.
  // The lambda holds its own copy of the pool handle and does not refer to the source.
  out.node_addresses = [db = services.postgres]() mutable -> boost::asio::awaitable<
                           Result<std::vector<std::string>, std::string>> {
    auto read = co_await db.tx([](db::Tx& tx) { return db::entities::node::fetch_node_public_addresses(tx); });
    if (!read) co_return unexpected(read.error().text());
    std::vector<std::string> out;
    for (const auto& text : *read)
      if (auto address = canonical(text)) out.push_back(std::move(*address));
    co_return out;
  };
  return out;
}

// Checks run from cheap to costly, with parsing and port rules before DNS and the database. The
// awaitable starts when awaited, so access and the text behind base_url must stay alive until then
// and through the wait. On success the result holds the exact URL and addresses to connect to.
boost::asio::awaitable<Result<GuardedUrl, OsLibraryError>> check_library_url(const LibraryAccess& access,
                                                                             std::string_view base_url,
                                                                             bool allow_insecure) {
  // Error texts use this masked form, so a password in the URL does not reach them.
  const std::string shown = config::mask_url_user_info(base_url);
  // Refused before parsing, because URL parsers differ on such characters: some treat a backslash
  // as a slash, which changes where the host ends.
  if (std::ranges::any_of(base_url, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x21 || u == 0x7f || c == '\\';
      }))
    co_return unexpected(OsLibraryError::InvalidUrl(
        fmt::format("{}: control characters, white space and backslashes are not allowed", shown)));

  Curlu parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) co_return unexpected(OsLibraryError::InvalidUrl(fmt::format("{}: out of memory", shown)));
  const std::string text(base_url);
  if (auto rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    co_return unexpected(OsLibraryError::InvalidUrl(fmt::format("{}: {}", shown, curl_url_strerror(rc))));

  const std::string scheme = lower(url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme == "http") {
    if (!allow_insecure) co_return unexpected(OsLibraryError::InsecureScheme(shown));
  } else if (scheme != "https") {
    co_return unexpected(OsLibraryError::InvalidUrl(fmt::format("unsupported scheme '{}' (only http/https)", scheme)));
  }
  if (url_part(parsed.get(), CURLUPART_USER) || url_part(parsed.get(), CURLUPART_PASSWORD) ||
      url_part(parsed.get(), CURLUPART_OPTIONS))
    co_return unexpected(OsLibraryError::InvalidUrl(fmt::format("{}: user info is not allowed", shown)));

#ifdef CURLU_PUNYCODE
  // The ASCII form of an international name is used, so the name resolved, pinned and requested is
  // the same one.
  auto host_part = url_part(parsed.get(), CURLUPART_HOST, CURLU_PUNYCODE);
#else
  auto host_part = url_part(parsed.get(), CURLUPART_HOST);
#endif
  if (!host_part || host_part->empty())
    co_return unexpected(OsLibraryError::InvalidUrl(fmt::format("{}: missing host", shown)));
  const std::string host = lower(*host_part);
  // Written back so that the URL curl requests has the same host spelling as the pinned entry
  // built from GuardedUrl.
  curl_url_set(parsed.get(), CURLUPART_HOST, host.c_str(), 0);

  // The scheme's default applies unless the URL names a port.
  std::uint16_t port = scheme == "https" ? 443 : 80;
  if (auto explicit_port = url_part(parsed.get(), CURLUPART_PORT)) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(explicit_port->data(), explicit_port->data() + explicit_port->size(), value);
    if (ec != std::errc() || end != explicit_port->data() + explicit_port->size() || value == 0 || value > 65535)
      co_return unexpected(OsLibraryError::InvalidUrl(fmt::format("{}: bad port", shown)));
    port = static_cast<std::uint16_t>(value);
  }
  // One copy serves the port, resolver and trusted address rules, so a change during the waits
  // below cannot mix two sets.
  const auto net = overrides();
  const bool port_allowed = port == 80 || port == 443 || std::ranges::find(access.ports, port) != access.ports.end() ||
                            (net && std::ranges::find(net->ports, port) != net->ports.end());
  if (!port_allowed) co_return unexpected(OsLibraryError::SsrfBlocked(fmt::format("{}: port {} is not allowed", host, port)));

  auto pool = pool_of(access);
  // An IPv4 address is taken as it stands; a name is resolved once, here.
  in_addr literal{};
  // Starts as a successful empty list, so a literal address can be pushed without a lookup.
  Result<std::vector<std::string>, std::string> resolved = std::vector<std::string>{};
  const bool is_literal = ::inet_pton(AF_INET, host.c_str(), &literal) == 1;
  if (is_literal)
    resolved->push_back(host);
  else
    resolved = co_await core::runtime::run_blocking(*pool, [&]() {
      return net && net->resolve ? net->resolve(host, port) : system_resolve(host, port);
    });
  if (!resolved)
    co_return unexpected(OsLibraryError::SsrfBlocked(fmt::format("DNS resolve failed for {}: {}", host, resolved.error())));
  if (resolved->empty())
    co_return unexpected(OsLibraryError::SsrfBlocked(fmt::format("no addresses resolved for {}", host)));
  // A local copy, because access is const and the node list is added for this check alone.
  std::vector<std::string> own_addresses = access.own_addresses;
  if (access.node_addresses) {
    auto nodes = co_await access.node_addresses();
    // If the node list cannot be read the URL is refused, as an address of the cluster could
    // otherwise go unnoticed.
    if (!nodes)
      co_return unexpected(OsLibraryError::SsrfBlocked(
          fmt::format("{}: the cluster's node addresses cannot be read: {}", host, nodes.error())));
    own_addresses.insert(own_addresses.end(), nodes->begin(), nodes->end());
  }
  for (const auto& address : *resolved) {
    const bool trusted = !is_literal && net && std::ranges::find(net->trusted_addresses, address) != net->trusted_addresses.end();
    const bool own = std::ranges::find(own_addresses, address) != own_addresses.end();
    if (own || (!trusted && is_blocked_address(address)))
      co_return unexpected(OsLibraryError::SsrfBlocked(fmt::format("{} resolves to blocked address {}", host, address)));
  }
  GuardedUrl out;
  // Ownership moves from the unique_ptr to a shared_ptr<void>, whose deleter restores the type and
  // calls curl_url_cleanup after the last copy is gone.
  out.parsed = std::shared_ptr<void>(parsed.release(), [](void* u) { curl_url_cleanup(static_cast<CURLU*>(u)); });
  out.host = host;
  out.port = port;
  out.addresses = std::move(*resolved);
  co_return out;
}

std::string manifest_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return fmt::format("{}/manifest.json", base_url);
}

// Returns the body as UTF-8 text without parsing its JSON. The URL is checked anew on each fetch,
// so DNS or node changes since an earlier check are taken into account.
boost::asio::awaitable<Result<std::string, FetchFailure>> fetch_manifest(const LibraryAccess& access,
                                                                         std::string_view base_url) {
  auto guarded = co_await check_library_url(access, manifest_url(base_url), true);
  if (!guarded) co_return unexpected(FetchFailure{std::move(guarded.error()), std::nullopt});
  const auto net = overrides();
  auto pool = pool_of(access);
  auto unreachable = [](std::string text, std::optional<long> status = std::nullopt) {
    return unexpected(FetchFailure{OsLibraryError::ManifestUnreachable(std::move(text)), status});
  };

  // Lives outside the blocking job, so the reasons noted by the callbacks can be read after the
  // curl handle is gone.
  Transfer transfer;
  transfer.addresses = &guarded->addresses;
  auto rc = co_await core::runtime::run_blocking(*pool, [&](std::stop_token stop) -> Result<void, std::string> {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return unexpected(std::string("cannot create an HTTP request"));
    transfer.handle = h.get();
    transfer.stop = std::move(stop);
    char errbuf[CURL_ERROR_SIZE] = {};
    // The one place the fetch's host becomes an address: the addresses the guard checked.
    std::string pinned = fmt::format("{}:{}:", guarded->host, guarded->port);
    // Builds curl's "host:port:addr,addr" form, with IPv6 addresses in brackets because their
    // colons would be ambiguous: "host:443:a.b.c.d,[2001:db8::1]".
    for (std::size_t i = 0; i < guarded->addresses.size(); ++i) {
      const auto& a = guarded->addresses[i];
      pinned += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
    // curl does not copy this list, so it must stay alive until curl_easy_perform has returned.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(curl_slist_append(nullptr, pinned.c_str()),
                                                                        &curl_slist_free_all);
    curl_easy_setopt(h.get(), CURLOPT_CURLU, static_cast<CURLU*>(guarded->parsed.get()));
    curl_easy_setopt(h.get(), CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
    // The star matches every host and turns proxying off. Through a proxy, the proxy would resolve
    // the name and choose the address in place of the pinned list.
    curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
    // A redirect target would not have passed check_library_url.
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for timeouts, which is needed when transfers run on pool
    // threads.
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
    // Limits the whole transfer in seconds, not just the connection.
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, static_cast<long>(access.timeout_secs));
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &transfer);
    // curl does not call the progress function unless this is 0, and cancellation depends on that
    // function.
    curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETDATA, &transfer);
    if (net && !net->ca_file.empty()) curl_easy_setopt(h.get(), CURLOPT_CAINFO, net->ca_file.c_str());
    const CURLcode code = curl_easy_perform(h.get());
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status < 200 || status > 299) transfer.refused_status = status;
      return {};
    }
    // The error buffer is usually more precise than the general text for the code, but curl may
    // leave it empty.
    return unexpected(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
  });
  // The callbacks' reasons are tested before rc: an abort from on_header or on_body also makes rc
  // fail, and its text would hide the real status or limit.
  if (transfer.refused_status) co_return unreachable(fmt::format("HTTP {}", *transfer.refused_status), transfer.refused_status);
  if (transfer.limit_error) co_return unreachable(std::move(*transfer.limit_error));
  if (!rc) {
    std::string text = config::mask_url_user_info(rc.error());
    // Set just when the failure came before an accepted head, such as a refused connection; a
    // break while reading the body leaves it empty. The text is copied here because it is moved
    // into the error below.
    std::optional<std::string> client_error;
    if (!transfer.head_received) client_error = text;
    co_return unexpected(FetchFailure{OsLibraryError::ManifestUnreachable(std::move(text)), std::nullopt,
                                      !transfer.head_received, std::move(client_error)});
  }
  // Checked on the complete body, since a chunk passed to on_body may end in the middle of a
  // character.
  if (auto bad = utf8_error(transfer.body))
    co_return unexpected(FetchFailure{OsLibraryError::ManifestParse(fmt::format("manifest not UTF-8: {}", *bad)), std::nullopt});
  co_return std::move(transfer.body);
}

// No grant list means no restriction, so the result is true even with no links. With a list, one
// shared id is enough and empty links give false. The list must be sorted for the binary search.
bool allows_any_vdc(const frame::RouteContext& ctx, const std::vector<std::int32_t>& links) {
  const auto granted = auth::granted_vdc_ids(ctx.grants);
  if (!granted) return true;
  return std::ranges::any_of(links, [&](std::int32_t v) { return std::ranges::binary_search(*granted, v); });
}

// Puts the library's scope into the details; a value that is not an object is returned unchanged.
// Not shared with ids 3 and 7 gives "vdc_ids": [3, 7], while not shared with no ids is recorded as
// cluster shared.
json library_event_details(json extra, bool shared, const std::vector<std::int32_t>& vdc_ids) {
  if (!extra.is_object()) return extra;
  if (!shared && !vdc_ids.empty()) {
    extra["vdc_ids"] = vdc_ids;
    extra.erase("is_cluster_shared");
  } else {
    extra["is_cluster_shared"] = true;
  }
  return extra;
}

namespace {

security_log::SecurityEventType event_type(LibraryEventKind kind) {
  using T = security_log::SecurityEventType;
  switch (kind) {
    case LibraryEventKind::Registered: return T::ConfigLibraryRegistered;
    case LibraryEventKind::SyncInitiated: return T::ConfigLibrarySyncInitiated;
    case LibraryEventKind::Synced: return T::ConfigLibrarySynced;
    case LibraryEventKind::SyncFailed: return T::ConfigLibrarySyncFailed;
    case LibraryEventKind::ManifestInvalid: return T::IntegrityManifestInvalid;
  }
  // Reached just for a value outside the enumerators. With no default label above, compilers can
  // warn when a new kind is not mapped.
  return T::ConfigLibrarySyncFailed;
}

// Both writers below build their event here, so caller, remote address and request id are filled
// in the same way.
core::security::SecurityEvent library_event(const frame::RouteContext& ctx, LibraryEventKind kind, bool success,
                                            std::optional<std::string> object_id,
                                            std::optional<std::string> object_name, json details) {
  core::security::SecurityEvent event;
  event.event_type = event_type(kind);
  event.result = success ? "success" : "failure";
  event.user_id = ctx.caller.uid;
  event.username = ctx.caller.username;
  event.remote_ip = ctx.message_context.remote;
  event.request_id = ctx.request.id;
  event.object_type = "os_library";
  event.object_id = std::move(object_id);
  event.object_name = std::move(object_name);
  event.details = std::move(details);
  return event;
}

}  // namespace

// Waits until the event is durably written and returns an error when it is not, so the caller can
// stop before acting. An absent security log is an error as well, not a reason to skip the record.
boost::asio::awaitable<Result<void, error::DispatcherError>> record_library_intent(
    const frame::RouteContext& ctx, std::optional<std::string> object_id, std::optional<std::string> object_name,
    json details, LibraryEventKind kind) {
  auto* log = ctx.security_log();
  if (log == nullptr)
    co_return unexpected(error::DispatcherError(error::SecurityIntentError::IntentUnavailable("security log not started")));
  auto written = co_await log->write_security_event_durably(
      library_event(ctx, kind, true, std::move(object_id), std::move(object_name), std::move(details)));
  if (!written) co_return unexpected(error::DispatcherError(std::move(written.error())));
  co_return Result<void, error::DispatcherError>{};
}

// Unlike record_library_intent this does not wait and returns nothing, so the caller cannot learn
// from it whether the event was written.
void emit_library_event(const frame::RouteContext& ctx, LibraryEventKind kind, bool success, std::string object_id,
                        std::string object_name, json details) {
  security_log::emit_or_report(
      ctx.security_log(),
      library_event(ctx, kind, success, std::move(object_id), std::move(object_name), std::move(details)),
      "nivaro_dedezu_dispatcher::domain::os_library::source_access");
}

}  // namespace ndd::domain::os_library
