// Reading time series from the InfluxDB 1.x server: one InfluxQL text (one or more statements)
// sent to /query, the answer's JSON document handed back as the server sent it. Each call builds
// its own HTTP request from the configuration record, runs it as a blocking libcurl transfer on
// the blocking pool and keeps nothing afterwards; nothing is logged here. libcurl's global set-up
// is the program's (curl_global_init in main).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace ndd::config {
struct Config;
}
namespace ndd::core::runtime {
class BlockingPool;
}

namespace ndd::db::influx {

struct InfluxQueryError {
  enum class Kind : std::uint8_t {
    Request,  // no answer: the request could not be made, sent or completed (time-out included)
    Status,   // an answer with a status outside 200..299; message: the status's reason phrase
    Parse,    // a 2xx answer whose body could not be read or is not one JSON document
  };
  Kind kind;
  std::string message;

  const std::string& to_string() const noexcept { return message; }
};

// Runs `query` against INFLUX_URL/query of `config` for database INFLUX_DATABASE, bounded as a
// whole by INFLUX_TIMEOUT seconds; `epoch` ("s", "ms", ...) asks for numeric time stamps, RFC 3339
// texts otherwise. Credentials go as HTTP Basic authentication when user and password are both
// set, and only over https or to a loopback address (else Request, nothing sent). The document
// is not looked into: a statement's `error` member inside a 2xx answer is part
// of a successful result. The pool runs the transfer; cancelling the caller aborts it.
boost::asio::awaitable<Result<nlohmann::json, InfluxQueryError>> influx_query(
    const config::Config& config, core::runtime::BlockingPool& blocking, std::string_view query,
    std::optional<std::string_view> epoch = std::nullopt);

// The registered reason phrase of an HTTP status code; "Unknown error" for a code without one.
std::string_view http_reason_phrase(long status) noexcept;

}  // namespace ndd::db::influx
