// The mail set-up and the mail library against the local SMTP sink, which keeps every message it
// receives as a JSON file in NIVARO_TEST_SMTP_SPOOL.
#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "init/smtp.hpp"
#include "nivaro_observability/testing.hpp"
#include "nivaro_smtp/smtp.hpp"
#include "services/mail.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using nivaro_observability::testing::ScopedCapture;

// The spooled message whose subject is `subject`, if the sink received one.
std::optional<nlohmann::json> spooled(const std::string& spool, const std::string& subject) {
  for (const auto& entry : fs::directory_iterator(spool)) {
    // Entries whose name starts with a dot are not taken as messages.
    if (entry.path().filename().string().starts_with(".")) continue;
    std::ifstream in(entry.path());
    // With exceptions turned off, a file that does not parse gives a discarded value, so the
    // search moves on to the next entry and does not throw.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_discarded() && doc.value("subject", "") == subject) return doc;
  }
  return std::nullopt;
}

// Drops a carriage return only when a line feed follows it: "a\r\nb\rc" becomes "a\nb\rc". A lone
// carriage return stays, so a comparison still notices it.
std::string crlf_to_lf(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// Finds a local port with no listener. The zeroed address asks for port 0, so the system picks a
// free one; getsockname has to read the number before the socket is closed. The socket never
// listens.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Reads where the sink is from the environment. A fatal failure in SetUp keeps the test body from
// running, so the tests can rely on a host, a spool directory and a port being present.
class SmtpSink : public testing::Test {
 protected:
  void SetUp() override {
    host_ = nivaro_test::env_or_empty("SMTP_HOST");
    spool_ = nivaro_test::env_or_empty("NIVARO_TEST_SMTP_SPOOL");
    auto port = nivaro_test::env_or_empty("SMTP_PORT");
    if (host_.empty() || spool_.empty() || port.empty()) GTEST_FAIL() << "SMTP sink not set; run via scripts/test";
    port_ = static_cast<std::uint16_t>(std::stoi(port));
  }
  std::string host_, spool_;
  std::uint16_t port_ = 0;
};

// The whole path: start-up installs the mailer, a send through the slot reaches the sink with
// its envelope, headers, subject and body intact.
TEST_F(SmtpSink, InitThenSendArrives) {
  ndd::config::Config cfg;
  cfg.smtp_host = host_;
  cfg.smtp_port = port_;
  cfg.smtp_timeout = 2500;
  cfg.smtp_send_from = "dispatcher@nivaro.test";
  // Must be in place before init_smtp, or the start-up message would be missed.
  ScopedCapture capture;
  auto installed = ndd::init::init_smtp(cfg);
  ASSERT_TRUE(installed);
  auto info = capture.with_message(fmt::format("SMTP initialized: host={}, port={}", host_, port_));
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].target, "nivaro_dedezu_dispatcher::init::smtp");

  const auto* m = nivaro_smtp::mailer();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->send_from, "dispatcher@nivaro.test");
  EXPECT_EQ(m->transport.timeout(), std::chrono::milliseconds(2500));
  EXPECT_EQ(m->transport.limits().max_size, 10u);
  EXPECT_EQ(m->transport.limits().idle_timeout, std::chrono::seconds(60));

  // A later fill keeps the first mailer.
  const auto& again = nivaro_smtp::init_pool({.host = "elsewhere.invalid", .send_from = "x@y.z", .port = 1});
  EXPECT_EQ(&again, m);
  EXPECT_EQ(m->transport.host(), host_);

  struct Case {
    const char* name;
    std::string subject;
    std::string body;
  };
  // Messages are looked up by subject alone, so a unique tag keeps earlier mail in the spool from
  // matching.
  const auto tag = nivaro_test::unique_name("mail");
  // The first body has a line that begins with a dot, which SMTP must escape because a lone dot
  // ends the message. The second has a long non-ASCII subject, which has to be encoded for the
  // header and decoded again, and a body that mixes both line endings.
  const Case cases[] = {
      {"ascii", "Security alert " + tag, "Line one\n.line starting with a dot\n\nlast line\n"},
      {"utf-8", "Sicherheitsprüfung — " + tag + " " + std::string(60, 'x'), "Grüße\r\nzweite Zeile ✓\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No sender is given, so the configured smtp_send_from must show up both in the envelope and
    // in the From header.
    auto sent = nivaro_smtp::send(std::nullopt, {"ops@nivaro.test", "audit@nivaro.test"}, c.subject, c.body);
    ASSERT_TRUE(sent) << sent.error().message;
    auto mail = spooled(spool_, c.subject);
    ASSERT_TRUE(mail) << "not in the sink: " << c.subject;
    EXPECT_EQ((*mail)["mail_from"], "dispatcher@nivaro.test");
    EXPECT_EQ((*mail)["rcpt_tos"], nlohmann::json({"ops@nivaro.test", "audit@nivaro.test"}));
    EXPECT_EQ((*mail)["from"], "dispatcher@nivaro.test");
    EXPECT_EQ((*mail)["to"], "ops@nivaro.test, audit@nivaro.test");
    // SMTP carries lines with CRLF endings, so both sides are brought to LF before they are
    // compared.
    EXPECT_EQ(crlf_to_lf((*mail)["body"].get<std::string>()), crlf_to_lf(c.body));
  }

  // An explicit sender replaces the configured one.
  const auto subject = "explicit sender " + tag;
  ASSERT_TRUE(nivaro_smtp::send("security@nivaro.test", {"ops@nivaro.test"}, subject, "x"));
  auto mail = spooled(spool_, subject);
  ASSERT_TRUE(mail);
  EXPECT_EQ((*mail)["mail_from"], "security@nivaro.test");

  // The awaitable send: the dialogue runs on the mail pool while the caller's loop goes on.
  ndd::core::runtime::BlockingPool mail_pool(2);
  const auto awaited = "awaited " + tag;
  auto outcome = nivaro_test::run([&]() -> boost::asio::awaitable<std::expected<void, nivaro_smtp::SmtpError>> {
    co_return co_await ndd::services::send_mail(installed, mail_pool, std::nullopt, {"ops@nivaro.test"}, awaited,
                                                "body");
  });
  ASSERT_TRUE(outcome) << outcome.error().message;
  auto arrived = spooled(spool_, awaited);
  ASSERT_TRUE(arrived);
  EXPECT_EQ((*arrived)["mail_from"], "dispatcher@nivaro.test");
}

// Input that would bend the envelope or the headers is refused before anything is sent.
TEST_F(SmtpSink, RefusesHeaderInjection) {
  nivaro_smtp::SmtpTransport transport(host_, port_, std::chrono::seconds(5));
  const auto tag = nivaro_test::unique_name("inject");
  struct Case {
    const char* name;
    nivaro_smtp::Email email;
  };
  const Case cases[] = {
      {"subject", {"a@nivaro.test", {"b@nivaro.test"}, tag + "\r\nBcc: victim@evil.test", "x"}},
      {"recipient", {"a@nivaro.test", {"b@nivaro.test>\r\nRCPT TO:<victim@evil.test"}, tag, "x"}},
      {"sender", {"a@nivaro.test\nBcc: victim@evil.test", {"b@nivaro.test"}, tag, "x"}},
      {"no recipient", {"a@nivaro.test", {}, tag, "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(transport.send(c.email));
  }
  // One search covers all the cases: three use the tag as their subject, and the first, if its
  // subject were cut at the line break, would arrive under the tag too.
  EXPECT_FALSE(spooled(spool_, tag));
}

TEST(SmtpTransport, UnreachableServerIsASendFailure) {
  nivaro_smtp::SmtpTransport transport("127.0.0.1", closed_port(), std::chrono::seconds(5));
  auto sent = transport.send({"a@nivaro.test", {"b@nivaro.test"}, "s", "b"});
  ASSERT_FALSE(sent);
  // Only the start is compared, because the port differs from run to run.
  EXPECT_THAT(sent.error().message, testing::StartsWith("SMTP send to 127.0.0.1:"));
}

}  // namespace
