/*
 * Turns queries and line-protocol writes into HTTP requests, and their answers into JSON, plain
 * success or a typed error. Both coroutines go the same way: refuse_insecure first, then Params
 * and Request, then perform on a pool thread, then the status check; query goes on to look for
 * errors inside the JSON. Each transfer has its own curl handle, so requests share only the
 * client's settings and its pool. with_auth and with_timeout change those settings without a lock,
 * so they belong before the first request.
 */
#include "db/influx/client.hpp"

#include <mutex>
#include <stop_token>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_bounded.hpp"
#include "core/runtime/run_blocking.hpp"
#include "db/influx/transport.hpp"

namespace ndd::db::influx {

namespace asio = boost::asio;
using Kind = InfluxClientError::Kind;

namespace {

// Used only when the constructor gets no pool; a transfer is blocking, so it holds its thread
// until it ends.
constexpr std::size_t kOwnPoolThreads = 4;

struct Request {
  std::string url;
  std::optional<std::string> body;  // POST with this body; GET without
  const char* content_type = nullptr;
  std::chrono::milliseconds timeout{0};
};

struct Response {
  long status = 0;
  std::string body;
};

// libcurl hands over the body in pieces; a return other than the size it passed would make it fail
// the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Aborts the transfer once the awaiting caller is cancelled.
int on_progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero value makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK, which perform
  // reports as Cancelled.
  return static_cast<std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// Blocks the calling thread until the transfer ends. An answer with any HTTP status counts as
// success here, a 500 too; the callers judge the status.
Result<Response, InfluxClientError> perform(const Request& req, std::stop_token stop) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return unexpected(InfluxClientError{Kind::Transport, "cannot create an HTTP request"});
  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_URL, req.url.c_str());
  // Transfers run on pool threads, where libcurl must not use signals for its time-outs.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &stop);
  // Progress calls are off by default; without this line on_progress would never run and a
  // cancelled caller could not stop the transfer.
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.timeout.count() > 0) {
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  // libcurl keeps only a pointer to the list, so the owner stands outside the block below and
  // lasts through curl_easy_perform.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  if (req.body) {
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, req.body->data());
    // The explicit size lets a body with a NUL byte go out whole. CURLOPT_POSTFIELDS does not copy
    // the bytes, so req must stay unchanged until the transfer ends.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    if (req.content_type) {
      headers.reset(curl_slist_append(nullptr, fmt::format("Content-Type: {}", req.content_type).c_str()));
      curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    }
  }
  CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    // errbuf can stay empty on a failure; the general text for the code then stands in.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return unexpected(InfluxClientError{Kind::Timeout, fmt::format("request timed out: {}", detail)});
    if (rc == CURLE_ABORTED_BY_CALLBACK)
      return unexpected(InfluxClientError{Kind::Cancelled, "request cancelled"});
    return unexpected(InfluxClientError{Kind::Transport, fmt::format("HTTP request failed: {}", detail)});
  }
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

std::string escape(std::string_view s) {
  std::unique_ptr<char, decltype(&curl_free)> out(
      curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size())), &curl_free);
  return out ? std::string(out.get()) : std::string();
}

// Only values are escaped, as the keys passed in are plain literals. Adding db "my db" and then
// epoch "ms" gives "db=my%20db&epoch=ms", which serves as a URL query and as a form body alike.
struct Params {
  std::string text;
  void add(std::string_view key, std::string_view value) {
    if (!text.empty()) text += '&';
    text += key;
    text += '=';
    text += escape(value);
  }
};

// The server's own words for an error status: {"error": "..."} when it sent one.
InfluxClientError status_error(const Response& resp) {
  std::string detail;
  // A 404 with {"error":"database not found"} ends as "HTTP status 404: database not found"; a
  // body that is no such JSON is quoted up to 200 bytes.
  const auto doc = core::parse_json_bounded(resp.body);
  if (doc && doc->is_object() && doc->contains("error") && (*doc)["error"].is_string())
    detail = (*doc)["error"].get<std::string>();
  else
    detail = resp.body.substr(0, 200);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  std::string message = detail.empty() ? fmt::format("HTTP status {}", resp.status)
                                       : fmt::format("HTTP status {}: {}", resp.status, detail);
  return InfluxClientError{Kind::Status, std::move(message), resp.status};
}

// Credentials go only where nobody on the way can read them.
std::optional<InfluxClientError> refuse_insecure(const std::string& base_url, bool credentials) {
  // libcurl would send a user-info part of the URL as credentials by itself, so it counts here
  // even when with_auth was not used.
  if (!credentials && !url_has_user_info(base_url)) return std::nullopt;
  auto allowed = check_credentials_transport(base_url);
  if (allowed) return std::nullopt;
  return InfluxClientError{Kind::Insecure, std::move(allowed.error())};
}

std::string endpoint(const std::string& base, std::string_view path) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  return url;
}

}  // namespace

InfluxClient::InfluxClient(std::string base_url, std::string database,
                           std::shared_ptr<core::runtime::BlockingPool> blocking)
    : base_url_(std::move(base_url)),
      database_(std::move(database)),
      blocking_(blocking ? std::move(blocking) : core::runtime::make_blocking_pool(kOwnPoolThreads)) {}

// Replaces whatever was set before, so a call with an empty user or password also drops earlier
// credentials.
InfluxClient& InfluxClient::with_auth(std::string user, std::string password) {
  if (user.empty() || password.empty()) credentials_.reset();
  else credentials_ = Credentials{std::move(user), std::move(password)};
  return *this;
}

// Read when a request is built, so a change does not reach transfers already running.
InfluxClient& InfluxClient::with_timeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return *this;
}

asio::awaitable<Result<nlohmann::json, InfluxClientError>> InfluxClient::query(std::string q,
                                                                               QueryOptions options) const {
  // Comes before any request is built, so a refusal costs no pool thread and no connection.
  if (auto refused = refuse_insecure(base_url_, credentials_.has_value())) co_return unexpected(std::move(*refused));
  Params params;
  params.add("db", database_);
  params.add("q", q);
  if (options.epoch) params.add("epoch", *options.epoch);
  if (credentials_) {
    params.add("u", credentials_->user);
    params.add("p", credentials_->password);
  }
  Request req;
  req.timeout = timeout_;
  if (options.post) {
    // In the form body, so neither the statement nor the password lands in a URL log.
    req.url = endpoint(base_url_, "/query");
    req.body = std::move(params.text);
    req.content_type = "application/x-www-form-urlencoded";
  } else {
    req.url = endpoint(base_url_, "/query?") + params.text;
  }
  // This copy keeps the pool alive during the transfer, even if the client is destroyed meanwhile.
  auto blocking = blocking_;
  // The lambda refers to req in the coroutine frame, so the frame must not end before perform
  // returns.
  auto resp = co_await core::runtime::run_blocking(*blocking, [&](std::stop_token stop) { return perform(req, stop); });
  if (!resp) co_return unexpected(std::move(resp.error()));
  // Redirects are not followed, so a 3xx is an error here as well.
  if (resp->status < 200 || resp->status >= 300) co_return unexpected(status_error(*resp));
  // The answer goes on to the callers, who copy and write it: nested no deeper than outside text.
  auto parsed = core::parse_json_bounded(resp->body);
  if (!parsed || !parsed->is_object())
    co_return unexpected(InfluxClientError{Kind::Decode, "answer is not a JSON object", resp->status});
  nlohmann::json& doc = *parsed;
  if (doc.contains("error") && doc["error"].is_string())
    co_return unexpected(InfluxClientError{Kind::Query, doc["error"].get<std::string>(), resp->status});
  // A 200 can still carry a failed statement: with {"results":[{},{"error":"x"}]} the call fails
  // with "x" and the first result is dropped. An empty array passes.
  if (auto results = doc.find("results"); results != doc.end() && results->is_array()) {
    for (const auto& r : *results) {
      if (r.is_object() && r.contains("error") && r["error"].is_string())
        co_return unexpected(InfluxClientError{Kind::Query, r["error"].get<std::string>(), resp->status});
    }
  } else {
    co_return unexpected(InfluxClientError{Kind::Decode, "answer has no results", resp->status});
  }
  // doc is a reference, so without the move the whole document would be copied.
  co_return std::move(doc);
}

asio::awaitable<Result<void, InfluxClientError>> InfluxClient::write(std::string lines,
                                                                     std::optional<std::string> precision) const {
  if (auto refused = refuse_insecure(base_url_, credentials_.has_value())) co_return unexpected(std::move(*refused));
  Params params;
  params.add("db", database_);
  if (precision) params.add("precision", *precision);
  if (credentials_) {
    params.add("u", credentials_->user);
    params.add("p", credentials_->password);
  }
  Request req;
  req.timeout = timeout_;
  // The body holds the points, so the parameters have to travel in the URL, unlike a POST query.
  req.url = endpoint(base_url_, "/write?") + params.text;
  // Empty lines still set the body, so the request stays a POST.
  req.body = std::move(lines);
  req.content_type = "text/plain; charset=utf-8";
  auto blocking = blocking_;
  auto resp = co_await core::runtime::run_blocking(*blocking, [&](std::stop_token stop) { return perform(req, stop); });
  if (!resp) co_return unexpected(std::move(resp.error()));
  // A 2xx status alone decides success; the body of such an answer is not read.
  if (resp->status < 200 || resp->status >= 300) co_return unexpected(status_error(*resp));
  co_return Result<void, InfluxClientError>{};
}

}  // namespace ndd::db::influx
