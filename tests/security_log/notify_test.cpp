// The e-mail notification against the local SMTP sink, which keeps every message it receives as
// a JSON file in NIVARO_TEST_SMTP_SPOOL: the threshold, the settings that stop mail, the message
// texts, and the per-minute cap of the bounded mail queue.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "security_log/security_log.hpp"
#include "security_log/security_notify.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace sec = ndd::security_log;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_test::run;
using seclog_test::at;
using seclog_test::FakeClock;
using seclog_test::LogHarness;
using seclog_test::wait_until;
using namespace std::chrono_literals;

// Drops a carriage return only when a line feed follows, so "a\r\nb\r" becomes "a\nb\r". Mail
// travels with CRLF line ends, while the expected texts are written with plain line feeds.
std::string crlf_to_lf(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// Each test gets its own database and its own address tag. The spool directory is shared by all of
// them, so a test recognises its messages by recipient alone and must build every address it
// checks with address().
class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = nivaro_test::env_or_empty("SMTP_HOST");
    spool_ = nivaro_test::env_or_empty("NIVARO_TEST_SMTP_SPOOL");
    const auto port = nivaro_test::env_or_empty("SMTP_PORT");
    // A missing setting is a failure, not a skip. The fatal failure ends SetUp and keeps the test
    // body from running, but TearDown still runs, with h_ empty.
    if (host_.empty() || spool_.empty() || port.empty()) GTEST_FAIL() << "SMTP sink not set; run via scripts/test";
    mailer_.emplace(nivaro_smtp::Mailer{
        nivaro_smtp::SmtpTransport(host_, static_cast<std::uint16_t>(std::stoi(port)), std::chrono::seconds(5)),
        std::string("security@nivaro.test")});
    h_ = std::make_unique<LogHarness>("seclog_notify");
    // Made anew for each test, so messages left in the spool by earlier tests or runs do not
    // match.
    tag_ = nivaro_test::unique_name("n");
  }
  void TearDown() override { h_.reset(); }

  std::string address(const std::string& who) const { return who + "." + tag_ + "@nivaro.test"; }

  void settings(const std::vector<std::pair<std::string, std::string>>& rows) {
    // The table is emptied first, so a key set by the previous case cannot carry over; a key that
    // is not listed is really absent. Values are pasted between single quotes and must not contain
    // one.
    h_->exec("DELETE FROM security.email_settings");
    for (const auto& [k, v] : rows) {
      h_->exec("INSERT INTO security.email_settings (key, value) VALUES ('" + k + "', '" + v + "')");
    }
  }

  // Every spooled message addressed to `to`.
  std::vector<nlohmann::json> mails_to(const std::string& to) const {
    std::vector<nlohmann::json> out;
    for (const auto& entry : fs::directory_iterator(spool_)) {
      if (entry.path().filename().string().starts_with(".")) continue;
      std::ifstream in(entry.path());
      // With exceptions turned off, a file that is not whole JSON yields a discarded value and is
      // skipped. The tests poll while the sink is writing, so such a file simply counts at a later
      // poll.
      auto doc = nlohmann::json::parse(in, nullptr, false);
      if (doc.is_discarded() || !doc.contains("rcpt_tos")) continue;
      // Matching is per recipient entry, so the result counts deliveries to `to`, and one message
      // addressed to several recipients is found under each of them.
      for (const auto& r : doc["rcpt_tos"])
        if (r == to) out.push_back(doc);
    }
    return out;
  }

  std::shared_ptr<sec::SecurityLog> make(sec::SecurityLogOptions options = {}, bool with_mailer = true) {
    return h_->make(std::move(options), [&](sec::SecurityLogDeps& d) {
      // Without this assignment the dependencies keep the mailer that deps() left unset, which is
      // how a test gets a log with no SMTP client.
      if (with_mailer) d.mailer = mailer_;
    });
  }

  std::string host_, spool_, tag_;
  std::optional<nivaro_smtp::Mailer> mailer_;
  std::unique_ptr<LogHarness> h_;
};

sec::SecurityEvent alert_event() {
  sec::SecurityEvent e;
  e.event_type = sec::SecurityEventType::IntegrityLogChainBroken;  // severity alert (1)
  e.result = "failure";
  e.username = "alice";
  e.user_id = 7;
  e.object_type = "vm";
  e.object_id = "42";
  return e;
}

// A committed event at the threshold is mailed to every recipient; a less severe one is not. A
// recipient that is not a mailbox fails alone.
TEST_F(Notify, CommittedEventsAtTheThresholdAreMailed) {
  const auto ops = address("ops");
  // No minimum severity is stored, so the default threshold applies: the alert event (1) passes
  // and the critical one (2) does not. Smaller ids are more severe.
  settings({{"security_log_email_enabled", "true"},
            {"security_log_email_recipients", "[\"" + ops + "\", \"not a mailbox\"]"}});
  // The 123000 microseconds appear as ".123" in the mail's date line, which ties that line to the
  // log's clock and not to the real time.
  FakeClock clock(at(2024, 5, 1, 10, 20, 30, 123000));
  auto log = make({.clock = clock.fn()});
  ScopedCapture capture(Level::Info);
  auto critical = alert_event();
  critical.event_type = sec::SecurityEventType::SystemDiskSpaceExhausted;  // critical (2): below "alert"
  // The critical event is written first, so by the time the alert's mail is in the spool, a wrong
  // mail for this one has had at least as long to arrive.
  ASSERT_TRUE(run(log->write_security_event_durably(critical)));
  ASSERT_TRUE(run(log->write_security_event_durably(alert_event())));
  ASSERT_TRUE(wait_until([&] { return !mails_to(ops).empty(); }));
  // Waited for separately, since the good recipient's mail may be in the spool before the bad
  // recipient has been tried.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& e : capture.events())
      if (e.message.starts_with("email notify: failed to send to not a mailbox: ")) return true;
    return false;
  }));
  const auto mails = mails_to(ops);
  ASSERT_EQ(mails.size(), 1u) << "the critical event is not mailed";
  EXPECT_EQ(mails[0]["subject"], "[Nivaro Security] Нарушена цепочка журнала безопасности — alert");
  EXPECT_EQ(mails[0]["mail_from"], "security@nivaro.test");
  EXPECT_EQ(crlf_to_lf(mails[0]["body"].get<std::string>()),
            "Событие безопасности\nНаименование: Нарушена цепочка журнала безопасности\nУровень: Тревога (alert)\n"
            "Дата/время: 2024-05-01T10:20:30.123+00:00\nСубъект: alice (uid=7)\nОбъект: vm/42\nРезультат: failure\nIP: -");
  EXPECT_EQ(capture.with_message("email notify: sent to " + ops).size(), 1u);
}

// Settings that stop the mail, each with its log line (or none).
TEST_F(Notify, SettingsDecide) {
  struct Case {
    const char* name;
    // The complete content of the settings table for this case.
    std::vector<std::pair<std::string, std::string>> rows;
    bool mailer;
    sec::SecurityEventType type;
    std::int16_t severity;
    bool mailed;
    // Start of the single warning or error expected under the notify target; empty means that the
    // case must stay silent there.
    std::optional<std::string> line;
  };
  // Each case that names a valid mailbox uses its own, so an unexpected message shows which case
  // let it out.
  const auto to = [&](const char* who) { return "[\"" + address(who) + "\"]"; };
  // The enabled flag is compared exactly: neither "TRUE" nor " true" turns mail on, and neither is
  // reported. An unknown threshold such as "INFO" stops the mail instead of falling back to the
  // default. In the last case the threshold info lets an event of severity 6 through.
  const Case cases[] = {
      {"enabled TRUE", {{"security_log_email_enabled", "TRUE"}, {"security_log_email_recipients", to("a")}}, true,
       sec::SecurityEventType::IntegrityLogChainBroken, 1, false, std::nullopt},
      {"enabled with a blank", {{"security_log_email_enabled", " true"}, {"security_log_email_recipients", to("b")}},
       true, sec::SecurityEventType::IntegrityLogChainBroken, 1, false, std::nullopt},
      {"unknown min severity",
       {{"security_log_email_enabled", "true"}, {"security_log_email_min_severity", "INFO"},
        {"security_log_email_recipients", to("c")}},
       true, sec::SecurityEventType::IntegrityLogChainBroken, 1, false, "email notify: unknown min_severity code 'INFO'"},
      {"recipients not an array", {{"security_log_email_enabled", "true"}, {"security_log_email_recipients", "ops@x"}},
       true, sec::SecurityEventType::IntegrityLogChainBroken, 1, false, "email notify: failed to parse recipients: "},
      {"recipients numbers", {{"security_log_email_enabled", "true"}, {"security_log_email_recipients", "[1, 2]"}},
       true, sec::SecurityEventType::IntegrityLogChainBroken, 1, false,
       "email notify: failed to parse recipients: invalid type: integer `1`, expected a string"},
      {"no recipients key", {{"security_log_email_enabled", "true"}}, true,
       sec::SecurityEventType::IntegrityLogChainBroken, 1, false, std::nullopt},
      {"no SMTP client", {{"security_log_email_enabled", "true"}, {"security_log_email_recipients", to("d")}}, false,
       sec::SecurityEventType::IntegrityLogChainBroken, 1, false,
       "email notify: SMTP not available: SMTP connection pool not initialized"},
      {"min severity info mails everything",
       {{"security_log_email_enabled", "true"}, {"security_log_email_min_severity", "info"},
        {"security_log_email_recipients", to("e")}},
       true, sec::SecurityEventType::AuthLogout, 6, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(c.rows);
    auto log = make({}, c.mailer);
    // Opened anew for each case, so the count below covers this case's lines only.
    ScopedCapture capture(Level::Info);
    auto e = alert_event();
    e.event_type = c.type;
    // Called directly with a code and a severity id, so no event has to be stored first and a case
    // can pair any type with any severity.
    run(log->notify_security_event_email(std::string(sec::as_str(c.type)), e, c.severity));
    if (c.mailed) {
      EXPECT_TRUE(wait_until([&] { return !mails_to(address("e")).empty(); }));
    } else {
      // The absence of a mail cannot be polled for, so the log is shut down first and the spool is
      // read afterwards. All four addresses are checked, which also catches a late mail from an
      // earlier case.
      h_->stop(log);
      for (const char* who : {"a", "b", "c", "d"}) EXPECT_TRUE(mails_to(address(who)).empty()) << who;
    }
    std::size_t lines = 0;
    for (const auto& ev : capture.events())
      if (ev.target == sec::kNotifyLogTarget && ev.level >= Level::Warn) {
        ++lines;
        if (c.line) EXPECT_TRUE(ev.message.starts_with(*c.line)) << ev.message;
      }
    // Counting matters as much as the text: a second warning fails the case, and so does any
    // warning in a case that expects none.
    EXPECT_EQ(lines, c.line ? 1u : 0u);
  }
}

// A type without a catalogue row: the subject carries its code; an unknown severity id its
// fallback texts.
TEST_F(Notify, FallbackTexts) {
  const auto ops = address("fallback");
  settings({{"security_log_email_enabled", "true"},
            {"security_log_email_min_severity", "info"},
            {"security_log_email_recipients", "[\"" + ops + "\"]"}});
  // The database belongs to this test alone, so removing a catalogue row affects no other test.
  h_->exec("DELETE FROM security.security_event_type WHERE code = 'disk.led'");
  auto log = make();
  auto e = alert_event();
  e.event_type = sec::SecurityEventType::DiskLed;
  e.remote_ip = "10.0.0.5";
  run(log->notify_security_event_email("disk.led", e, 3));
  // The id -1 has no severity row, yet it passes the threshold info, so the mail goes out with the
  // fallback texts.
  run(log->notify_security_event_email("disk.led", e, -1));
  ASSERT_TRUE(wait_until([&] { return mails_to(ops).size() == 2; }));
  std::set<std::string> subjects;
  for (const auto& m : mails_to(ops)) subjects.insert(m["subject"].get<std::string>());
  EXPECT_EQ(subjects, (std::set<std::string>{"[Nivaro Security] disk.led — error", "[Nivaro Security] disk.led — unknown"}));
  for (const auto& m : mails_to(ops)) {
    const auto body = crlf_to_lf(m["body"].get<std::string>());
    // The address is printed as the event carries it, without the /32 that a stored address gets.
    EXPECT_TRUE(body.ends_with("\nIP: 10.0.0.5")) << body;
    if (m["subject"] == "[Nivaro Security] disk.led — unknown")
      EXPECT_NE(body.find("Уровень: Неизвестный (unknown)"), std::string::npos) << body;
  }
}

// No more than the cap leaves per minute; the rest waits in the queue, and what the full queue
// cannot take is counted and logged.
TEST_F(Notify, PerMinuteCapAndBoundedQueue) {
  std::vector<std::string> to;
  for (const char* who : {"cap1", "cap2", "cap3"}) to.push_back(address(who));
  settings({{"security_log_email_enabled", "true"},
            {"security_log_email_recipients", nlohmann::json(to).dump()}});
  // The cap is measured on this clock, and it stands still until the test moves it, so no slot
  // becomes free by itself.
  FakeClock clock(at(2024, 5, 1));
  auto log = make({.mails_per_minute = 2, .clock = clock.fn()});
  // One event with three recipients makes three mails, and each takes a slot of its own: two leave
  // at once and the third has to wait.
  run(log->notify_security_event_email("integrity.log_chain_broken", alert_event(), 1));
  const auto delivered = [&] {
    std::size_t n = 0;
    for (const auto& a : to) n += mails_to(a).size();
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return delivered() == 2; }));
  // Real time passes here while the fake clock does not, so a cap that followed the real clock or
  // merely delayed the mail briefly would have a chance to show.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(delivered(), 2u) << "the third waits for the next minute";
  // One second more than the window, so both earlier sends have left it.
  clock.advance(61s);
  ASSERT_TRUE(wait_until([&] { return delivered() == 3; }));
  h_->stop(log);

  std::vector<std::string> many;
  for (int i = 0; i < 6; ++i) many.push_back(address("q" + std::to_string(i)));
  settings({{"security_log_email_enabled", "true"},
            {"security_log_email_recipients", nlohmann::json(many).dump()}});
  auto capped = make({.mail_queue_capacity = 2, .mails_per_minute = 1, .clock = clock.fn()});
  ScopedCapture capture(Level::Error);
  run(capped->notify_security_event_email("integrity.log_chain_broken", alert_event(), 1));
  // The worker may have taken one or two mails off the queue before it filled.
  const auto dropped = capped->dropped_mails();
  // Six mails meet a queue of two. If the worker takes none in the meantime, four are dropped; if
  // it takes two, two are dropped.
  EXPECT_GE(dropped, 2u);
  EXPECT_LE(dropped, 4u);
  std::size_t lines = 0;
  for (const auto& e : capture.events())
    if (e.message.starts_with("email notify: mail queue full, message to ")) ++lines;
  EXPECT_EQ(lines, dropped);
  const auto delivered_many = [&] {
    std::size_t n = 0;
    for (const auto& a : many) n += mails_to(a).size();
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return delivered_many() == 1; }));
  // One mail leaves at once and each further one needs a new minute. With three dropped, three
  // remain: the loop runs for sent = 1 and 2, moving the clock by 61 seconds each time and waiting
  // for that mail before it moves on.
  for (std::size_t sent = 1; sent < many.size() - dropped; ++sent) {
    clock.advance(61s);
    ASSERT_TRUE(wait_until([&] { return delivered_many() == sent + 1; })) << sent;
  }
  // Leaves time for a surplus mail to appear before the final count.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(delivered_many(), many.size() - dropped) << "nothing else was queued";
}

}  // namespace
