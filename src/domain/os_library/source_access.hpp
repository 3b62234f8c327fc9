// How the dispatcher reaches an OS library source: the address guard every client-given URL
// passes before it is stored and before each fetch, the one fetch of a manifest (resolved once,
// connected only to the checked addresses, no proxy, no redirect, size-bounded, UTF-8), and the
// security events of the library methods.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "error/os_library.hpp"
#include "frame/port_source.hpp"

namespace ndd::core::runtime {
class BlockingPool;
}
namespace ndd::frame {
class RouteContext;
}

namespace ndd::domain::os_library {

inline constexpr std::size_t kMaxManifestBytes = 104857600;

// What a test puts in place of the network's answers: its own resolution, the addresses it serves
// from (taken out of the blocked classes), its ports and the certificate authority of its server.
// Production never sets it.
struct LibraryNetOverrides {
  std::function<Result<std::vector<std::string>, std::string>(const std::string& host, std::uint16_t port)> resolve;
  std::vector<std::string> trusted_addresses;
  std::vector<std::uint16_t> ports;
  std::string ca_file;
};
void set_library_net_overrides(std::optional<LibraryNetOverrides> overrides);

// Whether an address (its usual text form) lies in a class no library source may use: loopback,
// unspecified, private, shared, link-local, multicast, reserved, broadcast, documentation and
// benchmark ranges, unique-local and site-local IPv6, and every IPv6 form that carries an IPv4
// address (mapped, compatible, NAT64, 6to4, Teredo), which is refused outright.
bool is_blocked_address(std::string_view address);

// What the fetch needs of the frame: the pool the blocking calls run on, the time-out and ports
// of the configuration, and the cluster's own addresses.
struct LibraryAccess {
  std::shared_ptr<core::runtime::BlockingPool> pool;
  std::uint64_t timeout_secs = 15;
  std::vector<std::uint16_t> ports;       // besides 80 and 443
  std::vector<std::string> own_addresses;  // the cluster's own, never a source
  // The nodes' addresses, read at each check (nodes come and go); none: only own_addresses. A
  // failed read refuses the URL: an address that cannot be checked is not fetched from.
  std::function<boost::asio::awaitable<Result<std::vector<std::string>, std::string>>()> node_addresses;
  static LibraryAccess from(const frame::PortSource& source);
};

// A URL the guard let through: the parsed URL libcurl is handed (never the text again), and the
// addresses its host resolved to, the only ones the fetch connects to.
struct GuardedUrl {
  std::shared_ptr<void> parsed;  // CURLU
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};

// InvalidUrl, InsecureScheme or SsrfBlocked. A URL with user info, a backslash, white space or a
// control character is refused, and so is a port other than 80, 443 or a configured one.
boost::asio::awaitable<Result<GuardedUrl, error::OsLibraryError>> check_library_url(const LibraryAccess& access,
                                                                                    std::string_view base_url,
                                                                                    bool allow_insecure);

// The base URL without its trailing "/", followed by "/manifest.json".
std::string manifest_url(std::string_view base_url);

// One fetch's failure: the error, the HTTP status when the source answered with one, and the
// HTTP client's own text when the request could not be sent or its answer not received.
struct FetchFailure {
  error::OsLibraryError error;
  std::optional<long> http_status;
  bool transport = false;  // before a status: the request failed or was refused by the guard
  std::optional<std::string> client_error;
};

// GETs the manifest of `base_url` (the guard runs again on the manifest URL, whose resolution is
// the one connected to) and returns its body as UTF-8 text.
boost::asio::awaitable<Result<std::string, FetchFailure>> fetch_manifest(const LibraryAccess& access,
                                                                         std::string_view base_url);

// Whether the caller may use a library or image linked to `links` (none: cluster-shared).
bool allows_any_vdc(const frame::RouteContext& ctx, const std::vector<std::int32_t>& links);

enum class LibraryEventKind { Registered, SyncInitiated, Synced, SyncFailed, ManifestInvalid };

// `extra` with {"vdc_ids": [...]} or {"is_cluster_shared": true}; a non-object `extra` unchanged.
nlohmann::json library_event_details(nlohmann::json extra, bool shared, const std::vector<std::int32_t>& vdc_ids);

// The durable event written before a library is registered or contacted; SecurityLog when it
// is not stored within its bound.
boost::asio::awaitable<Result<void, error::DispatcherError>> record_library_intent(
    const frame::RouteContext& ctx, std::optional<std::string> object_id, std::optional<std::string> object_name,
    nlohmann::json details, LibraryEventKind kind);
// An outcome event, handed to the writer without waiting.
void emit_library_event(const frame::RouteContext& ctx, LibraryEventKind kind, bool success, std::string object_id,
                        std::string object_name, nlohmann::json details);

}  // namespace ndd::domain::os_library
