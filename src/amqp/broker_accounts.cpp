/*
 * Manages per-edge user accounts on the message broker through its HTTP management API. The public
 * operations build a path and a JSON body and pass them to request, which checks the URL, runs the
 * blocking curl call in perform on a thread pool and maps the HTTP status to a result.
 * renew_edge_rights works on the BrokerAccounts interface alone, going through a list of edges and
 * granting rights again to those that have a user. Failures travel as strings in the results.
 */
#include "amqp/broker_accounts.hpp"

#include <cctype>
#include <optional>
#include <stop_token>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/mask.hpp"
#include "config/url.hpp"
#include "core/ip_address.hpp"
#include "core/json_bounded.hpp"
#include "core/runtime/run_blocking.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::amqp {

namespace {

struct Response {
  long status = 0;
  std::string body;
};

// Curl may deliver a body in several pieces. Returning fewer bytes than it handed over would make
// it abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A non-zero result makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which perform
// reports as a cancelled request.
int on_progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// Keeps a name within one path segment: a virtual host called "/" becomes "%2F" and does not split
// the path.
std::string escape(std::string_view s) {
  std::unique_ptr<char, decltype(&curl_free)> out(curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size())),
                                                  &curl_free);
  return out ? std::string(out.get()) : std::string();
}

// `text` as a part of the broker's regular expressions that matches it literally.
std::string exactly(std::string_view text) {
  // Every byte that is not alphanumeric gets a backslash, needed or not: "edge-1.a" becomes
  // "edge\-1\.a", where a bare dot would match any character.
  std::string out;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

// The broker's words for a failed request: {"error": ..., "reason": ...} when it sent them.
std::string status_text(const Response& resp) {
  std::string detail;
  const auto doc = core::parse_json_bounded(resp.body);
  if (doc && doc->is_object()) {
    for (const char* key : {"error", "reason"}) {
      if (auto it = doc->find(key); it != doc->end() && it->is_string() && !it->get<std::string>().empty()) {
        if (!detail.empty()) detail += ": ";
        detail += it->get<std::string>();
      }
    }
  }
  if (detail.empty()) detail = resp.body.substr(0, 200);
  while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) detail.pop_back();
  return detail.empty() ? fmt::format("HTTP status {}", resp.status)
                        : fmt::format("HTTP status {}: {}", resp.status, detail);
}

// Talks to the broker with one set of credentials. Each operation is one or two independent HTTP
// requests, and no connection or other state is carried from one to the next.
class ManagementApiAccounts final : public BrokerAccounts {
 public:
  ManagementApiAccounts(ManagementApi api, std::shared_ptr<core::runtime::BlockingPool> blocking)
      : api_(std::move(api)), blocking_(std::move(blocking)) {
    while (!api_.url.empty() && api_.url.back() == '/') api_.url.pop_back();
  }

  // Two steps without a rollback: if granting the rights fails, the error is returned and the user
  // stays on the broker. A later grant_edge_rights can complete it.
  boost::asio::awaitable<Result<void, std::string>> create_user(std::string user, std::string password,
                                                                std::string vhost) override {
    const std::string user_path = "/api/users/" + escape(user);
    const nlohmann::json account = {{"password", password}, {"tags", ""}};
    if (auto made = co_await request("PUT", user_path, account.dump()); !made)
      co_return unexpected(std::move(made.error()));
    co_return co_await grant_edge_rights(std::move(user), std::move(vhost));
  }

  boost::asio::awaitable<Result<void, std::string>> grant_edge_rights(std::string user, std::string vhost) override {
    // Its own queue to declare and consume, and the exchanges edges publish to; no other queue to
    // declare, delete or read, and no exchange to bind a queue to (the dispatcher binds the edge's
    // queue under its id, so no edge can bind one under another edge's).
    const std::string own = exactly(user);
    // For user "edge7" the write pattern is "^(edge7|ctrl|bootstrap|amq\.default)$". The anchors
    // matter: without them "edge7" would also match the queue of "edge70".
    const nlohmann::json rights = {{"configure", "^" + own + "$"},
                                   {"write", "^(" + own + "|ctrl|bootstrap|amq\\.default)$"},
                                   {"read", "^" + own + "$"}};
    auto granted = co_await request("PUT", "/api/permissions/" + escape(vhost) + "/" + escape(user), rights.dump());
    if (!granted) co_return unexpected(std::move(granted.error()));
    co_return Result<void, std::string>{};
  }

  // A user that is already gone counts as removed, so the call can be repeated.
  boost::asio::awaitable<Result<void, std::string>> remove_user(std::string user) override {
    auto removed = co_await request("DELETE", "/api/users/" + escape(user), std::nullopt, /*absent_ok=*/true);
    if (!removed) co_return unexpected(std::move(removed.error()));
    co_return Result<void, std::string>{};
  }

  // False means the broker answered 404; a broker that cannot be reached or refuses the request
  // gives an error, never false.
  boost::asio::awaitable<Result<bool, std::string>> has_user(std::string user) override {
    co_return co_await request("GET", "/api/users/" + escape(user), std::nullopt, /*absent_ok=*/true);
  }

 private:
  // Success for a 2xx status (true) or a 404 when `absent_ok` (false); an error names the method
  // and path (never the body, which may hold a password) with the broker's status and words.
  boost::asio::awaitable<Result<bool, std::string>> request(const char* method, std::string path,
                                                            std::optional<std::string> body,
                                                            bool absent_ok = false) {
    const std::string what = fmt::format("broker management API {} {}", method, path);
    // Checked on each request and before any connection is opened, so the credentials do not leave
    // over plain http to another host.
    const auto parts = config::read_url(api_.url);
    if (!(parts.scheme == "https" || (parts.scheme == "http" && core::is_loopback_host(parts.host))))
      co_return unexpected(fmt::format(
          "{}: broker management credentials are sent only over https or to a loopback address, not to {}", what,
          config::mask_url_user_info(api_.url)));
    const std::string url = api_.url + path;
    // A reference of its own keeps the pool alive while the coroutine is suspended. The lambda
    // borrows method, url and body from this frame, so they must stay alive until perform returns.
    auto blocking = blocking_;
    auto resp = co_await core::runtime::run_blocking(*blocking, [&](std::stop_token stop) {
      return perform(method, url, body, stop);
    });
    if (!resp) co_return unexpected(fmt::format("{}: {}", what, resp.error()));
    if (resp->status >= 200 && resp->status < 300) co_return true;
    if (absent_ok && resp->status == 404) co_return false;
    co_return unexpected(fmt::format("{}: {}", what, status_text(*resp)));
  }

  // Blocks its thread, so it belongs on the pool. Success here means that an HTTP answer arrived,
  // whatever its status; request decides what a 404 or a 500 means.
  Result<Response, std::string> perform(const char* method, const std::string& url,
                                        const std::optional<std::string>& body, std::stop_token stop) const {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return unexpected(std::string("cannot create an HTTP request"));
    Response resp;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    // Overrides the verb curl would pick by itself, which is GET without a body and POST once
    // POSTFIELDS is set; this is how a PUT carries its JSON.
    curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &stop);
    // Curl skips the progress callback by default; without this line a stop request would go
    // unnoticed until the transfer ended.
    curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h.get(), CURLOPT_USERNAME, api_.user.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PASSWORD, api_.password.c_str());
    // Zero or less leaves curl's own defaults in place.
    if (api_.timeout.count() > 0) {
      curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(api_.timeout.count()));
      curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(api_.timeout.count()));
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    if (body) {
      // Curl does not copy the body, so it has to live until the transfer is over. The explicit
      // size keeps curl from searching for a terminating zero.
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
      curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    }
    const CURLcode rc = curl_easy_perform(h.get());
    if (rc == CURLE_ABORTED_BY_CALLBACK) return unexpected(std::string("request cancelled"));
    if (rc != CURLE_OK)
      return unexpected(fmt::format("HTTP request failed: {}",
                                    errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
    // Read after a completed transfer; until then the status stays 0.
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &resp.status);
    return resp;
  }

  ManagementApi api_;
  std::shared_ptr<core::runtime::BlockingPool> blocking_;
};

}  // namespace

// Works through the edges one after another, and a failure for one is logged and does not stop the
// rest. With three edges, of which one lookup fails, one has no user and one is granted its
// rights, the result is 1 and the log says 1 of 3. The caller must keep accounts alive until the
// coroutine ends.
boost::asio::awaitable<std::size_t> renew_edge_rights(BrokerAccounts& accounts, std::vector<std::string> edge_ids,
                                                      std::string vhost) {
  constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::amqp::broker_accounts";
  std::size_t renewed = 0;
  for (auto& id : edge_ids) {
    auto own = co_await accounts.has_user(id);
    if (!own) {
      NLOG_WARN(kTarget, "Edge {}: broker rights not renewed: {}", id, own.error());
      continue;
    }
    // An edge without a user of its own is passed over silently; no account is created for it
    // here.
    if (!*own) continue;
    if (auto granted = co_await accounts.grant_edge_rights(id, vhost); !granted) {
      NLOG_WARN(kTarget, "Edge {}: broker rights not renewed: {}", id, granted.error());
      continue;
    }
    ++renewed;
  }
  NLOG_INFO(kTarget, "Edge routers' broker rights renewed: {} of {} edges have a user of their own", renewed,
            edge_ids.size());
  co_return renewed;
}

// The one way to get the implementation, whose class is local to this source; callers see the
// interface.
std::shared_ptr<BrokerAccounts> make_management_api_accounts(ManagementApi api,
                                                             std::shared_ptr<core::runtime::BlockingPool> blocking) {
  return std::make_shared<ManagementApiAccounts>(std::move(api), std::move(blocking));
}

}  // namespace ndd::amqp
