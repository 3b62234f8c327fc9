// Outgoing mail over plain SMTP (no TLS, no authentication) through a small connection pool.
// The process keeps one mailer in a set-once slot; send() uses it. libcurl's global set-up is the
// program's: curl_global_init runs once in main, before any thread starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nivaro_smtp {

struct SmtpError {
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

struct SmtpSettings {
  std::string host;
  std::optional<std::string> send_from;  // used when a send names no sender
  std::chrono::nanoseconds timeout = std::chrono::seconds(15);
  std::uint16_t port = 25;
};

struct PoolLimits {
  std::size_t max_size = 10;                     // connections at most; a sender waits for one
  std::size_t min_idle = 0;                      // none kept open for their own sake
  std::chrono::seconds idle_timeout{60};         // an idle connection is not used again after this
};

struct Email {
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string body;  // plain text, UTF-8
};

// A pooled transport to one server. Building it opens nothing: connections open on the first
// send and are reused while they are fresh. Copies share the pool.
class SmtpTransport {
 public:
  SmtpTransport(std::string host, std::uint16_t port, std::chrono::nanoseconds timeout, PoolLimits limits = {});

  const std::string& host() const noexcept;
  std::uint16_t port() const noexcept;
  std::chrono::nanoseconds timeout() const noexcept;
  const PoolLimits& limits() const noexcept;

  // Sends one message; blocks for the SMTP dialogue (call it from a blocking thread).
  std::expected<void, SmtpError> send(const Email& email) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

struct Mailer {
  SmtpTransport transport;
  std::optional<std::string> send_from;
};

// Fills the slot once: the first call builds the transport (10 connections at most, none kept
// idle, 60 s idle time-out); every later or concurrent call returns that mailer and drops its
// settings.
const Mailer& init_pool(SmtpSettings settings);

// The slot's mailer, or nullptr while it is empty.
const Mailer* mailer() noexcept;

// Sends through the slot's mailer; `from` defaults to its sender address. Fails with
// "SMTP connection pool not initialized" while the slot is empty. Blocks like SmtpTransport::send.
std::expected<void, SmtpError> send(std::optional<std::string> from, std::vector<std::string> to,
                                    std::string subject, std::string body);

// The message as it goes on the wire (headers and body, CRLF line ends), for `date` as its Date.
std::expected<std::string, SmtpError> format_message(const Email& email, std::chrono::system_clock::time_point date);

}  // namespace nivaro_smtp
