// InfluxDB 1.x client over HTTP: queries (/query) and line-protocol writes (/write). Each request
// is a blocking libcurl transfer on a blocking pool, awaited by the caller. libcurl's global set-up
// is the program's: curl_global_init runs once in main, before any thread starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace ndd::db::influx {

struct InfluxClientError {
  enum class Kind : std::uint8_t {
    Transport,  // no answer: connection refused, name not resolved, ...
    Timeout,    // the request's time-out ran out
    Status,     // an error status (401 for refused credentials, 4xx, 5xx)
    Query,      // the server answered, with an error for a statement
    Decode,     // an answer that is not the expected JSON
    Cancelled,  // the awaiting caller was cancelled
    Insecure,   // credentials would go in clear text to another host: nothing was sent
  };
  Kind kind;
  std::string message;
  long status = 0;  // HTTP status when one was received

  const std::string& to_string() const noexcept { return message; }
};

struct QueryOptions {
  // Statements that change the server (CREATE, DROP, ...) go as POST, reads as GET.
  bool post = false;
  // Time-stamp precision of the answer ("ns", "u", "ms", "s", "m", "h"); RFC 3339 text when absent.
  std::optional<std::string> epoch;
};

class InfluxClient {
 public:
  // base_url: "http://host:8086" (a path prefix is kept); every request names `database`.
  // Requests run on `blocking`, or on a small pool of the client's own when it is null.
  InfluxClient(std::string base_url, std::string database,
               std::shared_ptr<core::runtime::BlockingPool> blocking = nullptr);

  // Sends u and p with each request; only when both are non-empty, else no credentials at all.
  // A request with credentials (these, or a user-info of base_url) goes only over https or to a
  // loopback address; to any other it fails with Insecure before anything is sent.
  InfluxClient& with_auth(std::string user, std::string password);
  // Bounds each request, connecting included; zero means no bound.
  InfluxClient& with_timeout(std::chrono::milliseconds timeout);

  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& database() const noexcept { return database_; }
  bool has_credentials() const noexcept { return credentials_.has_value(); }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }

  // Runs the statements `q`; the answer's JSON document ({"results": [...]}) when no statement
  // failed.
  boost::asio::awaitable<Result<nlohmann::json, InfluxClientError>> query(std::string q,
                                                                          QueryOptions options = {}) const;

  // Writes points in line protocol; `precision` of their time stamps ("ns" when absent).
  boost::asio::awaitable<Result<void, InfluxClientError>> write(
      std::string lines, std::optional<std::string> precision = std::nullopt) const;

 private:
  struct Credentials {
    std::string user;
    std::string password;
  };
  std::string base_url_;
  std::string database_;
  std::optional<Credentials> credentials_;
  std::chrono::milliseconds timeout_{0};
  std::shared_ptr<core::runtime::BlockingPool> blocking_;
};

}  // namespace ndd::db::influx
