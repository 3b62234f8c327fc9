// With SMTP_HOST empty, mail stays off for the life of the process.
#include "init/smtp.hpp"
#include "nivaro_observability/testing.hpp"
#include "nivaro_smtp/smtp.hpp"
#include "services/mail.hpp"
#include "support/run.hpp"

namespace {

using nivaro_observability::testing::ScopedCapture;

// Needs a process in which no mailer was installed before, because the library's slot keeps its
// first mailer. The port is set on purpose: the empty host alone turns mail off.
TEST(InitSmtp, EmptyHostDisablesMail) {
  ndd::config::Config cfg;
  cfg.smtp_host = "";
  cfg.smtp_port = 2525;
  ScopedCapture capture;
  auto installed = ndd::init::init_smtp(cfg);
  EXPECT_FALSE(installed);

  auto warnings = capture.with_message("SMTP_HOST not set \xE2\x80\x94 email notifications disabled");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, nivaro_observability::Level::Warn);
  EXPECT_EQ(warnings[0].target, "nivaro_dedezu_dispatcher::init::smtp");
  // The warning is the only event, so no success message is logged beside it.
  EXPECT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(nivaro_smtp::mailer(), nullptr);

  auto sent = nivaro_smtp::send("a@nivaro.test", {"b@nivaro.test"}, "subject", "body");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "SMTP connection pool not initialized");

  ndd::core::runtime::BlockingPool mail_pool(1);
  // The awaitable send gets the empty set-up result and reports the same error as the direct send,
  // through its result and not by throwing.
  auto awaited = nivaro_test::run(
      ndd::services::send_mail(installed, mail_pool, "a@nivaro.test", {"b@nivaro.test"}, "subject", "body"));
  ASSERT_FALSE(awaited);
  EXPECT_EQ(awaited.error().message, "SMTP connection pool not initialized");
}

}  // namespace
