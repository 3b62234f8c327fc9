// The security log's values without a database: the event vocabulary, the hash input, the JSON
// and CSV forms, the archive's settings and names, the verification plan and the mail texts.
#include <gtest/gtest.h>

#include "security_log/security_log.hpp"
#include "security_log/security_notify.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"

namespace {

namespace sec = ndd::security_log;
namespace ent = ndd::db::entities::security;
using nlohmann::json;
using seclog_test::at;
using seclog_test::Clock;

TEST(SecurityEventTypes, EveryCodeParsesBackAndNothingElseDoes) {
  // The list of types and the list of codes are separate, so a new type must be added to both.
  EXPECT_EQ(sec::kAllSecurityEventTypes.size(), sec::kSecurityEventTypeCodes.size());
  for (auto type : sec::kAllSecurityEventTypes) {
    auto parsed = sec::parse_security_event_type(json(sec::as_str(type)));
    ASSERT_TRUE(parsed) << sec::as_str(type);
    EXPECT_EQ(*parsed, type);
  }
  struct Case {
    json value;
    std::string error;
  };
  // Codes are matched exactly, without folding case or trimming blanks, and the message quotes the
  // refused text unchanged, blanks included. A value that is no string is described by its JSON
  // type instead.
  const Case refused[] = {
      {"feature.gate_denied", "unknown security event type: feature.gate_denied"},
      {"Auth.Login.Success", "unknown security event type: Auth.Login.Success"},
      {" auth.logout", "unknown security event type:  auth.logout"},
      {"auth.logout ", "unknown security event type: auth.logout "},
      {5, "invalid type: integer `5`, expected a string"},
      {nullptr, "invalid type: null, expected a string"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.value.dump());
    auto parsed = sec::parse_security_event_type(c.value);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
  // This code is spelled with a hyphen; the underscore form is refused above.
  EXPECT_EQ(sec::parse_security_event_type(json("feature.gate-denied")), sec::SecurityEventType::FeatureGateDenied);
}

TEST(SecurityEventTypes, OneOrManyFilters) {
  using Cats = std::optional<std::vector<sec::EventCategory>>;
  using sec::EventCategory;
  struct Case {
    const char* name;
    std::optional<json> value;  // none: the member is absent
    // Two levels of optional: the outer one empty means that the value is refused, the inner one
    // empty means that no filter was given. An empty array is neither: it gives a filter with no
    // entries.
    std::optional<Cats> categories;
  };
  const Case cases[] = {
      {"absent", std::nullopt, Cats()},
      {"null", json(nullptr), Cats()},
      {"one", json("vm"), Cats(std::vector{EventCategory::vm})},
      {"array keeps order and repeats", json::array({"vm", "auth", "vm"}),
       Cats(std::vector{EventCategory::vm, EventCategory::auth, EventCategory::vm})},
      {"empty array", json::array(), Cats(std::vector<EventCategory>{})},
      {"upper case", json("VM"), std::nullopt},
      {"not a code", json("network"), std::nullopt},
      {"number", json(3), std::nullopt},
      {"array with a number", json::array({"vm", 3}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for a member that is absent from the request; it gives the same result
    // as a JSON null.
    auto got = sec::OneOrMany<EventCategory>::deserialize(c.value ? &*c.value : nullptr);
    if (!c.categories) {
      ASSERT_FALSE(got);
      // One message serves every refusal, so a wrong code inside an array is not named.
      EXPECT_EQ(got.error(), "data did not match any variant of untagged enum OneOrMany");
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.categories);
    }
  }
  const json info("info"), longer("informational");
  EXPECT_EQ(sec::OneOrMany<sec::EventSeverity>::deserialize(&info).value(),
            std::optional(std::vector{sec::EventSeverity::info}));
  // The whole text must be a code; a longer word that begins with "info" does not count.
  EXPECT_FALSE(sec::OneOrMany<sec::EventSeverity>::deserialize(&longer));
}

TEST(SecurityEventTypes, JsonFormOfAStoredEvent) {
  ent::SecurityEventListRow row;
  row.event.id = 12;
  row.event.event_uuid = *ndd::core::Uuid::parse("0F0E0D0C-0B0A-4908-8706-050403020100");
  // One microsecond short of the next second: the expected 1714558830 shows that the fraction is
  // cut and not rounded up.
  row.event.ts = ndd::db::entities::Timestamp(std::chrono::microseconds(1714558830999999));
  row.event.event_type = "auth.logout";
  row.event.result = "success";
  row.event.remote_ip = ent::Inet{"::1", 128};
  row.acknowledged = true;
  const auto j = sec::security_event_to_json(row);
  // JSON objects keep their keys sorted, so comparing the whole text is stable. The identifier
  // comes out in lower case although it was parsed from upper case, and the address carries its
  // prefix length.
  EXPECT_EQ(j.dump(),
            R"({"acknowledged":true,"details":null,"event_type":"auth.logout","event_uuid":"0f0e0d0c-0b0a-4908-8706-050403020100",)"
            R"("id":12,"object_id":null,"object_name":null,"object_type":null,"record_hash":null,"remote_ip":"::1/128",)"
            R"("request_id":null,"result":"success","ts":1714558830,"user_id":null,"username":null})");
  // Members without a value are written as null and not left out, so the number of keys does not
  // depend on the row.
  EXPECT_EQ(j.size(), 15u);
}

TEST(SecurityLogErrors, Messages) {
  using ndd::error::SecurityLogError;
  EXPECT_EQ(SecurityLogError::ExportLimitExceeded("10 > 5").message(), "Export limit exceeded: 10 > 5");
  EXPECT_EQ(SecurityLogError::VerificationAlreadyRunning().message(), "Verification already running");
  EXPECT_EQ(SecurityLogError::ArchiveNotReady().message(), "Archive not ready: still being created");
  EXPECT_EQ(ndd::error::SecurityIntentError::IntentUnavailable("x").message(), "intent audit not recorded: x");
}

// The hash input is a contract with archives and outside verifiers: nine values joined by "|".
TEST(RecordHash, InputTextAndItsParts) {
  // Empty values keep their separators. The hashed text here is
  // "GENESIS|1|2024-05-01T10:20:30+00:00|auth.logout|auth|info||success|", with nothing between
  // the bars for the user and nothing after the last bar for the details.
  EXPECT_EQ(sec::compute_record_hash("GENESIS", 1, "2024-05-01T10:20:30+00:00", "auth.logout", "auth", "info", "",
                                     "success", ""),
            "154af47b3eb702bda4abb4ef898a08b0202a0b8c58c43322c8f33640170f084c");
  // A bar inside a value is not escaped: the result "r|x" goes into the text as it is. Adding an
  // escape would change the hash of such records.
  EXPECT_EQ(sec::compute_record_hash("p", -7, "t", "e", "c", "s", "42", "r|x", "{}"),
            seclog_test::sha256_hex("p|-7|t|e|c|s|42|r|x|{}"));
  EXPECT_EQ(sec::token_fingerprint("console-token"), "bc7c55a37ffb");

  struct Ts {
    std::int64_t micros;
    const char* text;
  };
  // The fraction is written with no digits, three or six, whichever is the shortest that loses
  // nothing, and with leading zeros: 100 microseconds give ".000100".
  const auto base = at(2024, 5, 1, 10, 20, 30);
  const Ts stamps[] = {{0, "2024-05-01T10:20:30+00:00"},
                       {123000, "2024-05-01T10:20:30.123+00:00"},
                       {123456, "2024-05-01T10:20:30.123456+00:00"},
                       {100, "2024-05-01T10:20:30.000100+00:00"}};
  for (const auto& c : stamps) {
    // The extra 999 nanoseconds must vanish in the truncation; rounding would turn 123456
    // microseconds into 123457.
    const auto ts = sec::truncate_to_micros(base + std::chrono::microseconds(c.micros) + std::chrono::nanoseconds(999));
    EXPECT_EQ(sec::format_rfc3339_utc(ts), c.text);
  }
  // Without truncation first, nanoseconds are printed with nine digits.
  EXPECT_EQ(sec::format_rfc3339_utc(base + std::chrono::nanoseconds(5)), "2024-05-01T10:20:30.000000005+00:00");
  // One nanosecond before the epoch becomes one microsecond before it. Cutting towards zero would
  // give 0 and so move the time forward.
  EXPECT_EQ(sec::truncate_to_micros(Clock::time_point(std::chrono::nanoseconds(-1))).time_since_epoch().count(), -1)
      << "towards the past";

  // Keys are sorted at every level, while arrays keep their order and "é" stays as UTF-8 and is
  // not escaped. The hash therefore does not depend on the order in which the details were given.
  EXPECT_EQ(sec::details_hash_text(json::parse(R"({"b":1,"a":{"d":"é","c":[2.5,null]}})")),
            R"({"a":{"c":[2.5,null],"d":"é"},"b":1})");
  EXPECT_EQ(sec::details_hash_text(std::nullopt), "");
  // Text that cannot be written as JSON counts as empty details here instead of raising an
  // exception.
  EXPECT_EQ(sec::details_hash_text(json("\xff\xfe")), "") << "not UTF-8: cannot be written";
}

TEST(RecordHash, RemoteAddresses) {
  nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Warn);
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> stored;
  };
  // A plain address gets the full prefix length of its family, 32 or 128, and IPv6 digits become
  // lower case. Input that already carries a prefix is refused, although the stored form has one.
  const Case cases[] = {{"10.0.0.5", "10.0.0.5/32"}, {"::1", "::1/128"},           {"2001:DB8::1", "2001:db8::1/128"},
                        {"10.0.0.5/24", std::nullopt}, {"localhost", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    auto ip = sec::parse_remote_ip(c.text);
    ASSERT_EQ(ip.has_value(), c.stored.has_value()) << c.text.value_or("(none)");
    if (ip) EXPECT_EQ(ip->to_string(), *c.stored);
  }
  // The warning quotes the refused text, so the bad value can be found in the log even though the
  // address itself is not kept.
  EXPECT_EQ(capture.with_message("Invalid remote_ip '10.0.0.5/24': invalid IP address syntax").size(), 1u);
  EXPECT_EQ(capture.with_message("Invalid remote_ip 'localhost': invalid IP address syntax").size(), 1u);
}

TEST(VerificationPlan, WorkersFollowTheRowCount) {
  struct Case {
    std::int64_t count, min_id, max_id;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  };
  // One worker is planned for each full 500000 rows, and at least one: 499999 rows still get a
  // worker. In the last case 1000000 rows give two workers over 2000001 ids, so the first range
  // holds 1000000 ids and the last 1000001.
  const Case cases[] = {
      {499999, 1, 499999, {{1, 499999}}},
      {1500000, 1, 1500000, {{1, 500000}, {500001, 1000000}, {1000001, 1500000}}},
      // The id span, not the rows, is split; the last range takes the remainder.
      {1000000, 10, 2000010, {{10, 1000009}, {1000010, 2000010}}},
  };
  for (const auto& c : cases) {
    const auto plan = sec::plan_worker_ranges(c.count, c.min_id, c.max_id);
    EXPECT_EQ(plan.ranges, c.ranges) << c.count;
    EXPECT_EQ(plan.num_workers, static_cast<std::int16_t>(c.ranges.size()));
  }
  EXPECT_EQ(sec::plan_worker_ranges(1000000, 1, 1000000).num_workers, 2);
  EXPECT_EQ(sec::plan_worker_ranges(8000000, 1, 8000000).num_workers, 16);
  // 9000000 rows would ask for 18 workers, but the number stops at 16; each then covers 9000000 /
  // 16 = 562500 ids, the chunk size checked next.
  EXPECT_EQ(sec::plan_worker_ranges(9000000, 1, 9000000).num_workers, 16);
  EXPECT_EQ(sec::plan_worker_ranges(9000000, 1, 9000000).chunk_size, 562500);
  // A pool with room for three workers gets three longer ranges.
  const auto small = sec::plan_worker_ranges(9000000, 1, 9000000, sec::kRowsPerWorker, 3);
  EXPECT_EQ(small.num_workers, 3);
  // Three workers share 9000000 ids at 3000000 each, so the last range starts at 6000001.
  EXPECT_EQ(small.ranges.back(), (std::pair<std::int64_t, std::int64_t>{6000001, 9000000}));
  // A limit below one still leaves one worker, so the rows are always covered by a range.
  EXPECT_EQ(sec::plan_worker_ranges(9000000, 1, 9000000, sec::kRowsPerWorker, -1).num_workers, 1);
}

TEST(ArchiveSettings, ParsedWithDefaults) {
  struct Case {
    const char* name;
    ent::SettingsMap rows;
    sec::ArchiveSettings expected;
  };
  const std::string dir(sec::kDefaultArchiveDir);
  const auto d = [&](bool enabled, std::string path, std::int64_t size, std::uint64_t threshold) {
    return sec::ArchiveSettings{enabled, std::move(path), size, threshold};
  };
  // A missing enabled key means on, but a key that is present must read exactly "true"; even an
  // empty value turns the archive off. Numbers may carry a plus sign. Text with a unit, a lone
  // sign or a number beyond 64 bits falls back to the default 1073741824 and is not clamped. A
  // target size of -1 is kept, whereas the threshold is unsigned, so -1 falls back there.
  const Case cases[] = {
      {"empty table", {}, d(true, dir, 1073741824, 1073741824)},
      {"enabled only as exactly true", {{"security_log_archive_enabled", "TRUE"}}, d(false, dir, 1073741824, 1073741824)},
      {"enabled 1", {{"security_log_archive_enabled", "1"}}, d(false, dir, 1073741824, 1073741824)},
      {"enabled empty", {{"security_log_archive_enabled", ""}}, d(false, dir, 1073741824, 1073741824)},
      {"path unchanged", {{"security_log_archive_path", "/srv/arch"}}, d(true, "/srv/arch", 1073741824, 1073741824)},
      {"size -1", {{"security_log_archive_target_size", "-1"}}, d(true, dir, -1, 1073741824)},
      {"size +500", {{"security_log_archive_target_size", "+500"}}, d(true, dir, 500, 1073741824)},
      {"size with unit", {{"security_log_archive_target_size", "5 MB"}}, d(true, dir, 1073741824, 1073741824)},
      {"size lone sign", {{"security_log_archive_target_size", "-"}}, d(true, dir, 1073741824, 1073741824)},
      {"size overflow", {{"security_log_archive_target_size", "99999999999999999999"}}, d(true, dir, 1073741824, 1073741824)},
      {"threshold -1", {{"security_log_disk_alert_threshold", "-1"}}, d(true, dir, 1073741824, 1073741824)},
      {"threshold +7", {{"security_log_disk_alert_threshold", "+7"}}, d(true, dir, 1073741824, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = sec::parse_archive_settings(c.rows, dir);
    EXPECT_EQ(got.enabled, c.expected.enabled);
    EXPECT_EQ(got.path, c.expected.path);
    EXPECT_EQ(got.target_size, c.expected.target_size);
    EXPECT_EQ(got.disk_alert_threshold, c.expected.disk_alert_threshold);
  }
  // The cases above compare the default directory only with itself; this pins something of its
  // actual value.
  EXPECT_EQ(dir.size(), 32u);
}

TEST(ArchiveSettings, DirectoryMustBeAbsoluteWithoutParent) {
  for (const char* ok : {"/var/db/nivaro/security-archive/", "/srv/a", "/srv/a..b/", "/"})
    EXPECT_TRUE(sec::validate_archive_dir(ok)) << ok;
  // ".." is refused only as a whole path component, at the start, in the middle or at the end;
  // "/srv/a..b/" above passes because the dots are part of a name.
  for (const char* bad : {"relative/dir", "", "/srv/../etc", "/srv/..", "../x", "./x/.."}) {
    auto refused = sec::validate_archive_dir(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code(), -24007);
    EXPECT_EQ(refused.error().message(),
              fmt::format("Invalid setting value: security_log_archive_path must be an absolute path without '..': {}", bad));
  }
}

TEST(ArchiveNames, PeriodFilesAndCsvLines) {
  using namespace std::chrono;
  // December rolls over into the next year, and the day within the month makes no difference.
  EXPECT_EQ(sec::next_month_start(2024y / December / 31d), 2025y / January / 1d);
  EXPECT_EQ(sec::next_month_start(2025y / March / 15d), 2025y / April / 1d);

  // The period ends at the first instant of the next month, which also appears in the file name.
  // The tag goes into both the file and the cursor name, so two runs with different tags for the
  // same month do not collide.
  const auto p = sec::make_archive_period("/srv/arch/", 2024y / December / 1d, "0a1b2c3d");
  EXPECT_EQ(p.label, "2024-12");
  EXPECT_EQ(p.file_name, "security_log_0a1b2c3d_01_12_2024-01_01_2025.csv.gz");
  EXPECT_EQ(p.final_path, "/srv/arch/security_log_0a1b2c3d_01_12_2024-01_01_2025.csv.gz");
  // The temporary name is the final one with a suffix, so both lie in the same directory.
  EXPECT_EQ(p.tmp_path, p.final_path + ".tmp");
  EXPECT_EQ(p.cursor_name, "archive_cursor_0a1b2c3d");
  EXPECT_EQ(p.start_text, "2024-12-01T00:00:00+00:00");
  EXPECT_EQ(p.end_text, "2025-01-01T00:00:00+00:00");
  // A directory without a closing slash gets one; the one above, which has it, does not get a
  // second.
  EXPECT_EQ(sec::make_archive_period("/srv/arch", 2025y / March / 1d, "t").final_path,
            "/srv/arch/security_log_t_01_03_2025-01_04_2025.csv.gz");
  const auto tag = sec::new_archive_tag();
  EXPECT_EQ(tag.size(), 8u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);

  ent::SecuritySecurityEventLogRow row;
  row.id = 3;
  row.event_uuid = *ndd::core::Uuid::parse("11111111-1111-4111-8111-111111111111");
  row.ts = ndd::db::entities::Timestamp(std::chrono::microseconds(1714558830500000));
  row.event_type = "vm.started";
  row.category_id = 2;
  row.severity_id = 6;
  row.result = "success";
  row.record_hash = "h";
  // The line has 16 fields in a fixed order. A missing value leaves its field empty without
  // quotes: five empty ones from user to object name, and three between the result and the hash.
  EXPECT_EQ(sec::archive_csv_line(row),
            "3,11111111-1111-4111-8111-111111111111,2024-05-01T10:20:30.500+00:00,vm.started,2,6,,,,,,success,,,,h\n");
  row.user_id = 7;
  row.username = "a,b";
  row.object_name = "line\nbreak";
  // Quotes are escaped twice: JSON writes \" for the inner quote, then CSV doubles each quote,
  // which gives \"" in the line. The keys come out sorted, "a" before "q".
  row.details = json{{"q", "say \"hi\""}, {"a", 1}};
  row.remote_ip = ent::Inet{"10.1.2.3", 32};
  row.request_id = row.event_uuid;
  // Only fields with a comma, a quote or a line break are quoted here. The break stays in the
  // field as it is, so one record may span several lines of the file.
  EXPECT_EQ(sec::archive_csv_line(row),
            "3,11111111-1111-4111-8111-111111111111,2024-05-01T10:20:30.500+00:00,vm.started,2,6,7,\"a,b\",,,"
            "\"line\nbreak\",success,\"{\"\"a\"\":1,\"\"q\"\":\"\"say \\\"\"hi\\\"\"\"\"}\",10.1.2.3/32,"
            "11111111-1111-4111-8111-111111111111,h\n");
}

TEST(MailTexts, ActorObjectAndMessage) {
  struct Case {
    std::optional<std::string> username;
    std::optional<std::int32_t> user_id;
    std::optional<std::string> type, id, name;
    const char* actor;
    const char* object;
  };
  // The object text hangs on its type: without one, the id and the name are dropped and "-" is
  // shown. The user id goes in brackets after a name and stands alone when there is no name.
  const Case cases[] = {
      {"alice", 7, "vm", "42", std::nullopt, "alice (uid=7)", "vm/42"},
      {"alice", std::nullopt, "vm", std::nullopt, "web", "alice", "vm (web)"},
      {std::nullopt, 7, "vm", "42", "web", "uid=7", "vm/42 (web)"},
      {std::nullopt, std::nullopt, std::nullopt, "42", "web", "-", "-"},
      {std::nullopt, std::nullopt, "os_image", std::nullopt, std::nullopt, "-", "os_image"},
  };
  for (const auto& c : cases) {
    sec::SecurityEvent e;
    e.username = c.username;
    e.user_id = c.user_id;
    e.object_type = c.type;
    e.object_id = c.id;
    e.object_name = c.name;
    EXPECT_EQ(sec::format_event_actor(e), c.actor);
    EXPECT_EQ(sec::format_event_object(e), c.object);
  }
  sec::SecurityEvent e;
  e.result = "failure";
  const auto mail = sec::compose_security_email("Имя", "alert", "Тревога", "2024-05-01T10:20:30+00:00", e);
  EXPECT_EQ(mail.subject, "[Nivaro Security] Имя — alert");
  // Absent parts are shown as "-", so the mail keeps the same lines for every event.
  EXPECT_EQ(mail.body,
            "Событие безопасности\nНаименование: Имя\nУровень: Тревога (alert)\nДата/время: 2024-05-01T10:20:30+00:00\n"
            "Субъект: -\nОбъект: -\nРезультат: failure\nIP: -");
}

TEST(MailTexts, PerMinuteCap) {
  std::deque<Clock::time_point> sent;
  const auto t0 = at(2024, 5, 1);
  // An empty answer means that the slot was taken at this moment; otherwise the answer is the time
  // when the next slot becomes free.
  EXPECT_FALSE(sec::take_mail_slot(sent, 2, t0));
  EXPECT_FALSE(sec::take_mail_slot(sent, 2, t0 + std::chrono::seconds(10)));
  // The oldest send, at t0, leaves the window after one minute. The refused call must not be
  // recorded, or the next one would find the window still full.
  EXPECT_EQ(sec::take_mail_slot(sent, 2, t0 + std::chrono::seconds(20)), t0 + std::chrono::minutes(1));
  EXPECT_FALSE(sec::take_mail_slot(sent, 2, t0 + std::chrono::minutes(1))) << "the first send left the window";
  // The window now holds the sends at 10 and 60 seconds, so the next slot is free at 10 + 60 = 70
  // seconds.
  EXPECT_EQ(sec::take_mail_slot(sent, 2, t0 + std::chrono::minutes(1)), t0 + std::chrono::seconds(70));
  std::deque<Clock::time_point> unlimited;
  // A cap of 0 means no limit: a hundred calls at the same instant all get a slot.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(sec::take_mail_slot(unlimited, 0, t0));
}

}  // namespace
