/*
 * Sends mail through libcurl over a bounded pool of easy handles. SmtpTransport::send formats the
 * message, borrows a handle, sets it up afresh, runs the transfer on the calling thread and gives
 * the handle back with a verdict on its health. Copies of a transport share one pool through
 * impl_. The mutex guards the idle queue and the count, and is not held during a transfer.
 */
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal.hpp"
#include "nivaro_smtp/smtp.hpp"

namespace nivaro_smtp {

namespace {

struct Upload {
  const std::string* data;
  std::size_t offset = 0;
};

// Called by curl repeatedly until it returns 0, which marks the end of the message; offset
// remembers how far the earlier calls got.
std::size_t read_upload(char* buf, std::size_t size, std::size_t count, void* arg) {
  auto* up = static_cast<Upload*>(arg);
  std::size_t n = std::min(size * count, up->data->size() - up->offset);
  std::memcpy(buf, up->data->data() + up->offset, n);
  up->offset += n;
  return n;
}

std::string server_url(const std::string& host, std::uint16_t port) {
  // An IPv6 literal needs its brackets inside a URL.
  if (host.find(':') != std::string::npos && host.front() != '[') return fmt::format("smtp://[{}]:{}", host, port);
  return fmt::format("smtp://{}:{}", host, port);
}

}  // namespace

// Each pooled easy handle keeps its own server connection open between sends.
struct SmtpTransport::Impl {
  std::string host;
  std::uint16_t port;
  std::chrono::nanoseconds timeout;
  PoolLimits limits;
  std::string url;

  struct Idle {
    CURL* handle;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex mu;
  std::condition_variable freed;
  std::deque<Idle> idle;  // first in, first out
  // Handles in existence, idle and lent together; lent ones are not listed anywhere else.
  std::size_t total = 0;

  ~Impl() {
    for (auto& i : idle) curl_easy_cleanup(i.handle);
  }

  // Lends an idle handle, creates one while there is room, or blocks without a time limit until
  // release signals. Returns null when curl cannot create a handle. Whatever is returned non-null
  // has to go back through release, or its place in the pool is lost.
  CURL* acquire() {
    std::unique_lock lock(mu);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // Stale connections are closed rather than reused.
      while (!idle.empty() && now - idle.front().since > limits.idle_timeout) {
        // Handles are queued in order of return, so the front is the oldest and the loop can stop
        // at the first fresh one. With a limit of 60 s and handles idle for 70 s and 10 s, the
        // first is closed and the second lent.
        curl_easy_cleanup(idle.front().handle);
        idle.pop_front();
        --total;
      }
      if (!idle.empty()) {
        CURL* h = idle.front().handle;
        idle.pop_front();
        return h;
      }
      // A limit of 0 counts as 1, since nobody could ever get a handle otherwise.
      if (total < std::max<std::size_t>(limits.max_size, 1)) {
        // The place is taken before unlocking, so other threads cannot exceed the limit while
        // curl_easy_init runs; a failure gives it back and wakes a waiter.
        ++total;
        lock.unlock();
        CURL* h = curl_easy_init();
        if (!h) {
          lock.lock();
          --total;
          freed.notify_one();
        }
        return h;
      }
      freed.wait(lock);
    }
  }

  // A handle whose transfer failed is dropped, so a broken connection is never lent again.
  void release(CURL* h, bool healthy) {
    std::lock_guard lock(mu);
    if (healthy) {
      idle.push_back({h, std::chrono::steady_clock::now()});
    } else {
      curl_easy_cleanup(h);
      --total;
    }
    // Either an idle handle or a free place has appeared, and one waiter can use either.
    freed.notify_one();
  }
};

SmtpTransport::SmtpTransport(std::string host, std::uint16_t port, std::chrono::nanoseconds timeout,
                             PoolLimits limits)
    : impl_(std::make_shared<Impl>()) {
  // Has to come before host is moved from.
  impl_->url = server_url(host, port);
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->timeout = timeout;
  impl_->limits = limits;
}

const std::string& SmtpTransport::host() const noexcept { return impl_->host; }
std::uint16_t SmtpTransport::port() const noexcept { return impl_->port; }
std::chrono::nanoseconds SmtpTransport::timeout() const noexcept { return impl_->timeout; }
const PoolLimits& SmtpTransport::limits() const noexcept { return impl_->limits; }

std::expected<void, SmtpError> SmtpTransport::send(const Email& email) const {
  auto message = format_message(email, std::chrono::system_clock::now());
  if (!message) return std::unexpected(message.error());

  CURL* h = impl_->acquire();
  if (!h) return std::unexpected(SmtpError{"cannot create an SMTP session"});
  // Also clears the previous send's options, some of which pointed at that call's local variables.
  curl_easy_reset(h);  // keeps the handle's open connection
  char errbuf[CURL_ERROR_SIZE] = {};
  Upload upload{&*message};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(nullptr, &curl_slist_free_all);
  for (const auto& to : email.to) {
    curl_slist* next = curl_slist_append(rcpt.get(), fmt::format("<{}>", to).c_str());
    if (!next) {
      // Nothing has been sent on the handle yet, so it goes back as healthy.
      impl_->release(h, true);
      return std::unexpected(SmtpError{"out of memory"});
    }
    // The append returns the same list head once the list is non-empty; reset alone would free the
    // list it is about to own.
    rcpt.release();
    rcpt.reset(next);
  }
  const std::string mail_from = fmt::format("<{}>", email.from);
  // Rounded up because curl reads 0 as "no limit": 500 microseconds become 1 ms.
  const auto timeout_ms = std::chrono::ceil<std::chrono::milliseconds>(impl_->timeout).count();

  curl_easy_setopt(h, CURLOPT_URL, impl_->url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  // Curl keeps the pointer and does not copy the list, so rcpt must outlive the transfer, as must
  // errbuf and upload.
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_upload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message->size()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(impl_->limits.idle_timeout.count()));
  if (timeout_ms > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
  }
  CURLcode rc = curl_easy_perform(h);
  // Any curl error costs the handle its connection. After this line h may belong to another thread
  // and must not be touched.
  impl_->release(h, rc == CURLE_OK);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(SmtpError{fmt::format("SMTP send to {}:{} failed: {}", impl_->host, impl_->port, detail)});
  }
  return {};
}

}  // namespace nivaro_smtp
