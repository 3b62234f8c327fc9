// The local broker's accounts (its management API), as start-up makes them from the services'
// settings (AMQP_MGMT_API_URL, _USER, _PASS): for the suites whose edges log in under users of
// their own. Header only; the suite links libcurl's set-up (nivaro_test_curl).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "amqp/broker_accounts.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "support/env.hpp"

namespace nivaro_test {

inline std::shared_ptr<ndd::amqp::BrokerAccounts> local_broker_accounts() {
  static const auto pool = ndd::core::runtime::make_blocking_pool(2);
  return ndd::amqp::make_management_api_accounts(
      ndd::amqp::ManagementApi{.url = env_or_empty("AMQP_MGMT_API_URL"),
                               .user = env_or_empty("AMQP_MGMT_API_USER"),
                               .password = env_or_empty("AMQP_MGMT_API_PASS")},
      pool);
}

// One request to the local broker's management API as its administrator (`path` from "/api/"):
// the HTTP status and the body, none when no answer came. For what the dispatcher does not do
// itself: reading a user's rights, giving one the rights of an older release.
inline std::optional<std::pair<long, std::string>> broker_api(const std::string& method, const std::string& path,
                                                              const std::string& body = {}) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return std::nullopt;
  const std::string url = env_or_empty("AMQP_MGMT_API_URL") + path;
  const std::string credentials = env_or_empty("AMQP_MGMT_API_USER") + ":" + env_or_empty("AMQP_MGMT_API_PASS");
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h.get(), CURLOPT_USERPWD, credentials.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  if (!body.empty()) curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
  const CURLcode done = curl_easy_perform(h.get());
  curl_slist_free_all(headers);
  if (done != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  return std::pair(status, std::move(answer));
}

// The rights an older release gave an edge's user on Edge_vhost: besides today's, read on ctrl,
// with which it bound its queue itself (under any edge's id).
inline bool give_older_edge_rights(const std::string& user) {
  const nlohmann::json rights = {{"configure", "^" + user + "$"},
                                 {"write", "^(" + user + "|ctrl|bootstrap|amq\\.default)$"},
                                 {"read", "^(" + user + "|ctrl)$"}};
  const auto put = broker_api("PUT", "/api/permissions/Edge_vhost/" + user, rights.dump());
  return put && put->first >= 200 && put->first < 300;
}

// The read rights of `user` on Edge_vhost as the broker keeps them; "" when it has none or the API
// did not answer.
inline std::string edge_read_rights(const std::string& user) {
  const auto got = broker_api("GET", "/api/permissions/Edge_vhost/" + user);
  if (!got || got->first != 200) return {};
  const auto rights = nlohmann::json::parse(got->second, nullptr, false);
  return rights.is_object() ? rights.value("read", "") : std::string();
}

}  // namespace nivaro_test
