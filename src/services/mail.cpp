/*
 * Settles the mailer and sender address in the calling coroutine and only then occupies a mail
 * pool thread, so a configuration failure returns as an SmtpError without queueing work.
 */
#include "services/mail.hpp"

#include "core/runtime/run_blocking.hpp"
#include "services/services.hpp"

namespace ndd::services {

boost::asio::awaitable<std::expected<void, nivaro_smtp::SmtpError>> send_mail(
    const std::optional<nivaro_smtp::Mailer>& mailer, core::runtime::BlockingPool& pool,
    std::optional<std::string> from, std::vector<std::string> to, std::string subject, std::string body) {
  using R = std::expected<void, nivaro_smtp::SmtpError>;
  if (!mailer) co_return R(std::unexpect, nivaro_smtp::SmtpError{"SMTP connection pool not initialized"});
  if (!from) from = mailer->send_from;
  // An explicit empty `from` fails here too: the default above replaces only an absent one.
  if (!from || from->empty()) co_return R(std::unexpect, nivaro_smtp::SmtpError{"no sender address configured"});
  nivaro_smtp::Email email{std::move(*from), std::move(to), std::move(subject), std::move(body)};
  // The transport is a shared handle: the copy keeps its pool alive for the dialogue.
  nivaro_smtp::SmtpTransport transport = mailer->transport;
  // The lambda borrows `transport` and `email` from this coroutine's frame, so the await must not
  // finish before send() has returned.
  co_return co_await core::runtime::run_blocking(pool, [&] { return transport.send(email); });
}

boost::asio::awaitable<std::expected<void, nivaro_smtp::SmtpError>> send_mail(const Services& services,
                                                                              std::optional<std::string> from,
                                                                              std::vector<std::string> to,
                                                                              std::string subject, std::string body) {
  // Not a coroutine: the returned awaitable keeps references into `services`, which must outlive
  // it.
  return send_mail(services.mailer, *services.blocking.mail, std::move(from), std::move(to), std::move(subject),
                   std::move(body));
}

}  // namespace ndd::services
