// Sending mail without blocking an event-loop thread: the SMTP dialogue runs on the mail
// blocking pool of the services context and the caller awaits its outcome.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/blocking_pool.hpp"
#include "nivaro_smtp/smtp.hpp"

namespace ndd::services {

struct Services;

// Sends one plain-text message through `mailer` on `pool`; `from` defaults to the mailer's sender
// address. Fails with "SMTP connection pool not initialized" when there is no mailer. A cancelled
// caller still waits for the dialogue under way to end.
boost::asio::awaitable<std::expected<void, nivaro_smtp::SmtpError>> send_mail(
    const std::optional<nivaro_smtp::Mailer>& mailer, core::runtime::BlockingPool& pool,
    std::optional<std::string> from, std::vector<std::string> to, std::string subject, std::string body);

// The same through the context's mailer (none when SMTP_HOST is unset) on its mail pool.
boost::asio::awaitable<std::expected<void, nivaro_smtp::SmtpError>> send_mail(const Services& services,
                                                                              std::optional<std::string> from,
                                                                              std::vector<std::string> to,
                                                                              std::string subject, std::string body);

}  // namespace ndd::services
