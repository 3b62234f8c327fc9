/*
 * Sends one query to the configured server as a GET and gives back the parsed JSON. influx_query
 * encodes the parameters into a Transfer and has perform run it on a pool thread, where the header
 * and body callbacks fill an Outcome. influx_query then reads that Outcome in a fixed order:
 * whether a head arrived, its status, the curl result, and last the JSON. The order matters
 * because on_header breaks off error answers on purpose, which leaves a curl error beside a
 * perfectly good status.
 */
#include "db/influx/query.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <stop_token>
#include <utility>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/json_bounded.hpp"
#include "core/runtime/run_blocking.hpp"
#include "db/influx/transport.hpp"

namespace ndd::db::influx {

namespace asio = boost::asio;
using Kind = InfluxQueryError::Kind;

namespace {

constexpr std::uint64_t kMaxTimeoutSecs = 1'000'000'000;  // keeps the milliseconds in range

struct Reason {
  long code;
  std::string_view phrase;
};

// The HTTP status code registry (RFC 9110 and its later additions), sorted by code.
constexpr std::array kReasons{
    Reason{100, "Continue"},
    Reason{101, "Switching Protocols"},
    Reason{102, "Processing"},
    Reason{103, "Early Hints"},
    Reason{200, "OK"},
    Reason{201, "Created"},
    Reason{202, "Accepted"},
    Reason{203, "Non-Authoritative Information"},
    Reason{204, "No Content"},
    Reason{205, "Reset Content"},
    Reason{206, "Partial Content"},
    Reason{207, "Multi-Status"},
    Reason{208, "Already Reported"},
    Reason{226, "IM Used"},
    Reason{300, "Multiple Choices"},
    Reason{301, "Moved Permanently"},
    Reason{302, "Found"},
    Reason{303, "See Other"},
    Reason{304, "Not Modified"},
    Reason{305, "Use Proxy"},
    Reason{307, "Temporary Redirect"},
    Reason{308, "Permanent Redirect"},
    Reason{400, "Bad Request"},
    Reason{401, "Unauthorized"},
    Reason{402, "Payment Required"},
    Reason{403, "Forbidden"},
    Reason{404, "Not Found"},
    Reason{405, "Method Not Allowed"},
    Reason{406, "Not Acceptable"},
    Reason{407, "Proxy Authentication Required"},
    Reason{408, "Request Timeout"},
    Reason{409, "Conflict"},
    Reason{410, "Gone"},
    Reason{411, "Length Required"},
    Reason{412, "Precondition Failed"},
    Reason{413, "Content Too Large"},
    Reason{414, "URI Too Long"},
    Reason{415, "Unsupported Media Type"},
    Reason{416, "Range Not Satisfiable"},
    Reason{417, "Expectation Failed"},
    Reason{421, "Misdirected Request"},
    Reason{422, "Unprocessable Content"},
    Reason{423, "Locked"},
    Reason{424, "Failed Dependency"},
    Reason{425, "Too Early"},
    Reason{426, "Upgrade Required"},
    Reason{428, "Precondition Required"},
    Reason{429, "Too Many Requests"},
    Reason{431, "Request Header Fields Too Large"},
    Reason{451, "Unavailable For Legal Reasons"},
    Reason{500, "Internal Server Error"},
    Reason{501, "Not Implemented"},
    Reason{502, "Bad Gateway"},
    Reason{503, "Service Unavailable"},
    Reason{504, "Gateway Timeout"},
    Reason{505, "HTTP Version Not Supported"},
    Reason{506, "Variant Also Negotiates"},
    Reason{507, "Insufficient Storage"},
    Reason{508, "Loop Detected"},
    Reason{510, "Not Extended"},
    Reason{511, "Network Authentication Required"},
};
// http_reason_phrase searches by halves and needs this order; an entry put in the wrong place
// stops the build.
static_assert(std::ranges::is_sorted(kReasons, {}, &Reason::code));

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank becomes "+",
// every other byte is %XX.
void append_form(std::string& out, std::string_view key, std::string_view value) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  // The key goes in as it is, so it must need no encoding. For key "q" and value "a b=1" this
  // appends "q=a+b%3D1".
  if (!out.empty()) out += '&';
  out += key;
  out += '=';
  // Unsigned, so that a byte above 0x7F cannot turn negative and index outside kHex below.
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: for 0xC3 the indexes are 12 and 3, which gives "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

// Read by perform through a reference while the coroutine waits, so it must not change until the
// transfer ends.
struct Transfer {
  std::string url;
  std::string user;      // both set, or no credentials at all
  std::string password;
  long timeout_ms = 0;
};

// What came back: the status once the final response head has been read whole, and the body.
struct Outcome {
  // Not enough to judge the request by: an error answer cut off in on_header leaves a failure here
  // too.
  CURLcode rc = CURLE_OK;
  std::string error_text;
  bool head_complete = false;
  long status = 0;
  std::string body;
};

// libcurl calls this for each line of a head, the status line and the closing blank line included,
// so the state between calls lives in the Outcome.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& out = *static_cast<Outcome*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the code follows the first blank.
    auto blank = line.find(' ');
    // Starts afresh for each head: after an interim 100, a 200 would otherwise be read as 100200.
    out.status = 0;
    if (blank != std::string_view::npos) {
      for (auto i = blank + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        out.status = out.status * 10 + (line[i] - '0');
    }
  } else if (line == "\r\n" || line == "\n") {
    // The end of a head; an interim (1xx) head is followed by the real one.
    if (out.status >= 200) {
      // Set before the early return below, so that influx_query can tell an answer cut off on
      // purpose from one that never came.
      out.head_complete = true;
      // The body of an error answer is not wanted: stop here.
      if (out.status > 299) return 0;
    }
  }
  // Any other count makes libcurl fail the transfer, which is how the 0 above stops it.
  return size * count;
}

// The body of an answer with status 300 or above does not get here, as on_header has ended the
// transfer by then.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Outcome*>(user)->body.append(data, size * count);
  return size * count;
}

// Aborts the transfer once the awaiting caller is cancelled.
int on_progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // There is no separate kind for a cancelled transfer: influx_query reports it as Request before
  // the head is complete, and as Parse after a 2xx head.
  return static_cast<std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// Reports failures inside the Outcome instead of a Result, because a failed transfer may still
// hold a usable status.
Outcome perform(const Transfer& t, std::stop_token stop) {
  Outcome out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // head_complete is still false on this early return and the next, so both reach the caller as
  // Request errors with the text set here.
  if (!h || !url) {
    out.rc = CURLE_FAILED_INIT;
    out.error_text = "cannot create an HTTP client";
    return out;
  }
  // Credentials come from the configuration only, never from a user-info part of the address.
  if (auto uc = curl_url_set(url.get(), CURLUPART_URL, t.url.c_str(), 0); uc != CURLUE_OK) {
    out.rc = CURLE_URL_MALFORMAT;
    out.error_text = curl_url_strerror(uc);
    return out;
  }
  // A null value removes the part from the parsed address, so libcurl finds no credentials there
  // to send.
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);

  char errbuf[CURL_ERROR_SIZE] = {};
  // The URL handle is borrowed, not copied, so it has to live through curl_easy_perform.
  curl_easy_setopt(h.get(), CURLOPT_CURLU, url.get());
  curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &out);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &stop);
  // libcurl makes no progress calls by default; on_progress, and with it cancellation, depends on
  // this line.
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, t.timeout_ms);
  if (!t.user.empty()) {
    // Basic sends the password merely encoded, not encrypted, which is why influx_query checks the
    // transport first.
    curl_easy_setopt(h.get(), CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h.get(), CURLOPT_USERNAME, t.user.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PASSWORD, t.password.c_str());
  }
  out.rc = curl_easy_perform(h.get());
  if (out.rc != CURLE_OK)
    out.error_text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(out.rc));
  return out;
}

}  // namespace

// The search lands on the first code not below status, so the match must be checked: 404 gives
// "Not Found", while 306 lands on 307 and gives "Unknown error". The view points at a literal and
// stays valid.
std::string_view http_reason_phrase(long status) noexcept {
  auto it = std::ranges::lower_bound(kReasons, status, {}, &Reason::code);
  if (it != kReasons.end() && it->code == status) return it->phrase;
  return "Unknown error";
}

// The coroutine holds references and views, not copies: config, blocking and the text behind query
// and epoch must outlive the awaited call.
asio::awaitable<Result<nlohmann::json, InfluxQueryError>> influx_query(const config::Config& config,
                                                                       core::runtime::BlockingPool& blocking,
                                                                       std::string_view query,
                                                                       std::optional<std::string_view> epoch) {
  std::string_view base = config.influx_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string params;
  append_form(params, "db", config.influx_database);
  append_form(params, "q", query);
  // Changes only the layout of the answer's text, not the document parsed from it.
  append_form(params, "pretty", "true");
  if (epoch) append_form(params, "epoch", *epoch);

  Transfer t;
  t.url = std::string(base) + "/query?" + params;
  // If either is empty the request goes out without credentials and the transport check is
  // skipped.
  if (!config.influx_user.empty() && !config.influx_password.empty()) {
    // The password never crosses a network in clear text: nothing is sent at all.
    if (auto allowed = check_credentials_transport(config.influx_url); !allowed)
      co_return unexpected(InfluxQueryError{Kind::Request, std::move(allowed.error())});
    t.user = config.influx_user;
    t.password = config.influx_password;
  }
  // The cap comes before the multiplication, so a huge setting cannot overflow: 30 gives 30000,
  // and anything above the cap gives 10^12. A 0 stays 0, which libcurl takes as no limit.
  t.timeout_ms = static_cast<long>(std::min(config.influx_timeout, kMaxTimeoutSecs) * 1000);

  auto out = co_await core::runtime::run_blocking(blocking, [&](std::stop_token stop) { return perform(t, stop); });
  // No whole final head means no answer to judge, as with a refused connection or a time-out while
  // waiting.
  if (!out.head_complete)
    co_return unexpected(InfluxQueryError{Kind::Request, std::move(out.error_text)});
  // Tested before rc: a 404 leaves a curl write error as well, but the caller should get "Not
  // Found".
  if (out.status < 200 || out.status > 299)
    co_return unexpected(InfluxQueryError{Kind::Status, std::string(http_reason_phrase(out.status))});
  // The head was a 2xx but the body broke off, so what has arrived cannot be trusted as whole
  // JSON.
  if (out.rc != CURLE_OK) co_return unexpected(InfluxQueryError{Kind::Parse, std::move(out.error_text)});
  // The answer goes on to the callers, who copy and write it: nested no deeper than outside text.
  auto parsed = core::parse_json_bounded(out.body);
  // Only the syntax and the nesting are judged; an "error" member inside the document is passed on
  // for the caller to look at.
  if (!parsed) co_return unexpected(InfluxQueryError{Kind::Parse, std::move(parsed.error())});
  co_return std::move(*parsed);
}

}  // namespace ndd::db::influx
