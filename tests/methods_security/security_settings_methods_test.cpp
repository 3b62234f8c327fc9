// The archive and e-mail notification settings, read and changed through the router; a change
// is recorded in the security log with the values it replaced.
#include <memory>
#include <string>

#include "router/security_log_fixture.hpp"
#include "security_methods_fixture.hpp"

namespace methods_security_test {
namespace {

// Both settings tables are emptied before each test, so a test sees the defaults until it stores
// something itself.
class SettingsMethods : public SecurityMethods {
 protected:
  void SetUp() override {
    SecurityMethods::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // DELETE would still run on a set-up that failed.
    if (HasFatalFailure()) return;
    sql("DELETE FROM security.archive_settings; DELETE FROM security.email_settings");
  }
  // Writes the row directly, past the checks of the set methods, so a test can store text those
  // methods would refuse. Key and value are pasted into the statement unescaped and must not
  // contain a single quote.
  static void put(const char* table, const std::string& key, const std::string& value) {
    sql(std::string("INSERT INTO security.") + table + " (key, value) VALUES ('" + key + "', '" + value +
        "') ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value");
  }
  static std::string stored(const char* table, const std::string& key) {
    return scalar(std::string("SELECT coalesce((SELECT value FROM security.") + table + " WHERE key = '" + key +
                  "'), '<none>')");
  }
};

// Both sizes default to 1 GiB, 1024 * 1024 * 1024 = 1073741824 bytes.
const json kArchiveDefaults = {{"security_log_archive_enabled", true},
                               {"security_log_archive_path", "/var/db/nivaro/security-archive/"},
                               {"security_log_archive_target_size", 1073741824},
                               {"security_log_disk_alert_threshold", 1073741824}};

TEST_F(SettingsMethods, ArchiveSettingsReadWithTheirDefaults) {
  // Comparing the dumped text is stricter than comparing values: 1073741824 and 1073741824.0 are
  // equal as JSON numbers but print differently.
  EXPECT_EQ(data(call("security-event-archive-settings-get")).dump(), kArchiveDefaults.dump());
  // Stored text that does not parse is not an error when read. A flag is true only for the exact
  // text "true" among these cases. A number may have a leading plus, but a leading blank, a unit,
  // empty text or 9223372036854775808, one more than a signed 64-bit integer holds, gives the
  // default. Limits are not applied on reading, so -5 is shown as it is, and an empty path stays
  // empty instead of turning into the default.
  const struct {
    const char* key;
    const char* stored;
    json shown;
  } cases[] = {
      {"security_log_archive_enabled", "TRUE", false},
      {"security_log_archive_enabled", "1", false},
      {"security_log_archive_enabled", "", false},
      {"security_log_archive_enabled", "true", true},
      {"security_log_archive_target_size", "+52428800", 52428800},
      {"security_log_archive_target_size", " 52428800", 1073741824},
      {"security_log_archive_target_size", "50MB", 1073741824},
      {"security_log_archive_target_size", "", 1073741824},
      {"security_log_archive_target_size", "9223372036854775808", 1073741824},
      {"security_log_disk_alert_threshold", "-5", -5},
      {"security_log_archive_path", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
    put("archive_settings", c.key, c.stored);
    // The unknown member shows that the get method ignores parameters it does not know.
    EXPECT_EQ(data(call("security-event-archive-settings-get", json{{"unknown", 1}})).at(c.key), c.shown);
    sql("DELETE FROM security.archive_settings");
  }
}

TEST_F(SettingsMethods, ArchiveSettingsChange) {
  // One slash and 255 letters make 256 characters, the longest path accepted; the refused case
  // further down has one more.
  const std::string path256 = "/" + std::string(255, 'p');
  // The two numbers are the lowest values allowed: 10 * 1024 * 1024 = 10485760 for the archive
  // size and 100 * 1024 * 1024 = 104857600 for the disk threshold.
  const json changed = data(call("security-event-archive-settings-set",
                                 json{{"security_log_archive_target_size", 10485760},
                                      {"security_log_archive_path", path256},
                                      {"security_log_archive_enabled", false},
                                      {"security_log_disk_alert_threshold", 104857600}}));
  EXPECT_EQ(changed, (json{{"security_log_archive_enabled", false},
                           {"security_log_archive_path", path256},
                           {"security_log_archive_target_size", 10485760},
                           {"security_log_disk_alert_threshold", 104857600}}));
  EXPECT_EQ(stored("archive_settings", "security_log_archive_enabled"), "false");
  EXPECT_EQ(stored("archive_settings", "security_log_archive_target_size"), "10485760");
  // The upper limit itself is accepted: 16 * 1024 * 1024 * 1024 = 17179869184, a number that does
  // not fit in 32 bits.
  EXPECT_EQ(data(call("security-event-archive-settings-set", json{{"security_log_archive_target_size", 17179869184}}))
                .at("security_log_archive_target_size"),
            17179869184);
  // An empty object changes no setting, and the reply is the full current state. The order in
  // which the two calls run therefore does not matter.
  EXPECT_EQ(data(call("security-event-archive-settings-set", json::object())), data(call("security-event-archive-settings-get")));

  // Values of the wrong type, length or array shape give -32602, while well-formed values outside
  // a setting's own limits give -24007. The numeric cases sit one step beyond the limits accepted
  // above, for example 10485759 and 17179869185. With two bad values the size is named, which
  // fixes the order of the checks. An empty message here means that only the code is compared.
  const struct {
    const char* name;
    json params;
    std::int32_t uid;
    int code;
    std::string message;
  } cases[] = {
      {"size below 10 MiB", json{{"security_log_archive_target_size", 10485759}}, kGlobal, -24007,
       "Invalid setting value: security_log_archive_target_size must be between 10 MB and 16 GB"},
      {"size above 16 GiB", json{{"security_log_archive_target_size", 17179869185}}, kGlobal, -24007,
       "Invalid setting value: security_log_archive_target_size must be between 10 MB and 16 GB"},
      {"threshold below 100 MiB", json{{"security_log_disk_alert_threshold", 104857599}}, kGlobal, -24007,
       "Invalid setting value: security_log_disk_alert_threshold must be at least 100 MB"},
      {"threshold negative", json{{"security_log_disk_alert_threshold", -1}}, kGlobal, -24007,
       "Invalid setting value: security_log_disk_alert_threshold must be at least 100 MB"},
      {"both wrong: the size is reported",
       json{{"security_log_archive_target_size", 5}, {"security_log_disk_alert_threshold", 5}}, kGlobal, -24007,
       "Invalid setting value: security_log_archive_target_size must be between 10 MB and 16 GB"},
      {"relative path", json{{"security_log_archive_path", "archives"}}, kGlobal, -24007,
       "Invalid setting value: security_log_archive_path must be an absolute path without '..': archives"},
      {"path with ..", json{{"security_log_archive_path", "/var/../etc"}}, kGlobal, -24007,
       "Invalid setting value: security_log_archive_path must be an absolute path without '..': /var/../etc"},
      {"empty path", json{{"security_log_archive_path", ""}}, kGlobal, -32602,
       R"(security_log_archive_path: Validation error: length [{"max": Number(256), "min": Number(1), "value": String("")}])"},
      {"257-character path", json{{"security_log_archive_path", "/" + std::string(256, 'p')}}, kGlobal, -32602, ""},
      {"size as a string", json{{"security_log_archive_target_size", "10485760"}}, kGlobal, -32602, ""},
      {"size with a fraction", json{{"security_log_archive_target_size", 10485760.5}}, kGlobal, -32602, ""},
      {"array of five", json::array({nullptr, nullptr, nullptr, nullptr, nullptr}), kGlobal, -32602,
       "invalid length 5, expected fewer elements in array"},
      {"array of three", json::array({nullptr, nullptr, true}), kGlobal, -32602,
       "invalid length 3, expected struct Params with 4 elements"},
      {"tenant-scoped caller", json{{"security_log_archive_enabled", true}}, kScoped, -403, "Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [code, message] = refusal("security-event-archive-settings-set", c.params, c.uid);
    EXPECT_EQ(code, c.code);
    if (!c.message.empty()) EXPECT_EQ(message, c.message);
  }
  // The tenant-scoped case asked for true, so the "false" stored by the first change would be gone
  // had that call gone through.
  EXPECT_EQ(stored("archive_settings", "security_log_archive_enabled"), "false") << "no refused call wrote";
  // The scoped caller is refused for reading as well as for changing.
  EXPECT_EQ(refusal("security-event-archive-settings-get", std::nullopt, kScoped).first, -403);
}

// A failed second upsert keeps the first from being written.
TEST_F(SettingsMethods, ChangesAreAllOrNothing) {
  // The trigger raises for one key in each table and lets the other key of the same call pass.
  // Each call below sends one key of either kind, so a row left behind would mean that the upserts
  // did not share a transaction.
  sql(R"(CREATE FUNCTION security.refuse_enabled() RETURNS trigger LANGUAGE plpgsql AS $$
         BEGIN IF NEW.key IN ('security_log_archive_enabled', 'security_log_email_min_severity') THEN
           RAISE EXCEPTION 'refused by test'; END IF; RETURN NEW; END $$;
         CREATE TRIGGER refuse_enabled BEFORE INSERT OR UPDATE ON security.archive_settings
           FOR EACH ROW EXECUTE FUNCTION security.refuse_enabled();
         CREATE TRIGGER refuse_enabled BEFORE INSERT OR UPDATE ON security.email_settings
           FOR EACH ROW EXECUTE FUNCTION security.refuse_enabled();)");
  const auto archive = refusal("security-event-archive-settings-set",
                               json{{"security_log_archive_path", "/srv/a"}, {"security_log_archive_enabled", true}});
  const auto email = refusal("security-event-notify-settings-set", json{{"enabled", true}, {"min_severity", "info"}});
  // The triggers go first because PostgreSQL will not drop a function that a trigger still depends
  // on. Removing them before the expectations keeps them from refusing writes in later tests.
  sql("DROP TRIGGER refuse_enabled ON security.archive_settings; DROP TRIGGER refuse_enabled ON security.email_settings;"
      "DROP FUNCTION security.refuse_enabled()");
  for (const auto& [code, message] : {archive, email}) {
    EXPECT_EQ(code, -24000);
    EXPECT_NE(message.find("refused by test"), std::string::npos) << message;
  }
  EXPECT_EQ(stored("archive_settings", "security_log_archive_path"), "<none>");
  EXPECT_EQ(stored("email_settings", "security_log_email_enabled"), "<none>");
}

TEST_F(SettingsMethods, NotifySettingsReadWithTheirDefaults) {
  EXPECT_EQ(data(call("security-event-notify-settings-get")).dump(),
            R"({"enabled":false,"min_severity":"alert","recipients":[]})");
  // Recipients are stored as JSON text. Blanks around the array are accepted, but a value that is
  // not an array, an element that is not a string or text after the array gives an empty list;
  // valid addresses next to a bad element are not kept. The severity is shown as stored, even when
  // it is no known code.
  const struct {
    const char* key;
    const char* stored;
    const char* member;
    json shown;
  } cases[] = {
      {"security_log_email_enabled", "TRUE", "enabled", false},
      {"security_log_email_enabled", "yes", "enabled", false},
      {"security_log_email_enabled", "true", "enabled", true},
      {"security_log_email_recipients", " [\"a@b.c\",\"d@e.f\"]\n", "recipients", json{"a@b.c", "d@e.f"}},
      {"security_log_email_recipients", "{\"a\":1}", "recipients", json::array()},
      {"security_log_email_recipients", "5", "recipients", json::array()},
      {"security_log_email_recipients", "[\"a@b.c\",1]", "recipients", json::array()},
      {"security_log_email_recipients", "[\"a@b.c\"] x", "recipients", json::array()},
      {"security_log_email_min_severity", "whatever", "min_severity", "whatever"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
    put("email_settings", c.key, c.stored);
    // An empty array counts as no parameters; the one-element array below is refused.
    EXPECT_EQ(data(call("security-event-notify-settings-get", json::array())).at(c.member), c.shown);
    sql("DELETE FROM security.email_settings");
  }
  EXPECT_EQ(refusal("security-event-notify-settings-get", std::nullopt, kScoped).first, -403);
  EXPECT_EQ(refusal("security-event-notify-settings-get", json::array({1})).second,
            "invalid length 1, expected fewer elements in array");
}

TEST_F(SettingsMethods, NotifySettingsChange) {
  // The recipient is stored beforehand so that the next call, which sends only the flag, can show
  // that members left out keep their values.
  put("email_settings", "security_log_email_recipients", "[\"x@y.z\"]");
  EXPECT_EQ(data(call("security-event-notify-settings-set", json{{"enabled", true}})).dump(),
            R"({"enabled":true,"min_severity":"alert","recipients":["x@y.z"]})");
  EXPECT_EQ(stored("email_settings", "security_log_email_enabled"), "true");
  // In array form the order is enabled, recipients, min_severity, and null leaves a setting alone,
  // so enabled stays true from the call before. Bracketed IP addresses are accepted as domains,
  // and the repeated address is kept in its place.
  EXPECT_EQ(data(call("security-event-notify-settings-set",
                      json::array({nullptr, json{"a@b.c", "b@[10.0.0.1]", "c@[IPv6:::1]", "a@b.c"}, "critical"})))
                .dump(),
            R"({"enabled":true,"min_severity":"critical","recipients":["a@b.c","b@[10.0.0.1]","c@[IPv6:::1]","a@b.c"]})");
  EXPECT_EQ(stored("email_settings", "security_log_email_recipients"), R"(["a@b.c","b@[10.0.0.1]","c@[IPv6:::1]","a@b.c"])");
  EXPECT_EQ(data(call("security-event-notify-settings-set", json{{"recipients", json::array()}})).at("recipients"),
            json::array());
  // An empty list is stored as the text "[]"; the row is not removed.
  EXPECT_EQ(stored("email_settings", "security_log_email_recipients"), "[]");

  // Renaming the row leaves "notice" a code the method knows but the table lacks, which gives a
  // different message from the unknown code "debug".
  sql("UPDATE security.event_severity SET code = 'notice-renamed' WHERE code = 'notice'");
  // The first bad address is the one named: "nobody" and not "x". Recipients are checked before
  // the severity, and codes are matched with their case. Braces around a single string, as in
  // json{"bad"}, build a one-element array and not a string.
  const struct {
    const char* name;
    json params;
    std::int32_t uid;
    int code;
    std::string message;
  } cases[] = {
      {"no at sign", json{{"recipients", json{"a@b.c", "nobody", "x"}}}, kGlobal, -32602,
       "recipients: invalid email address: nobody"},
      {"empty user part", json{{"recipients", json{"@b.c"}}}, kGlobal, -32602,
       "recipients: invalid email address: @b.c"},
      {"blank in the domain", json{{"recipients", json{"a@b c"}}}, kGlobal, -32602,
       "recipients: invalid email address: a@b c"},
      {"bad recipient beats bad severity", json{{"recipients", json{"bad"}}, {"min_severity", "debug"}}, kGlobal,
       -32602, "recipients: invalid email address: bad"},
      {"unknown severity", json{{"min_severity", "debug"}}, kGlobal, -24007,
       "Invalid setting value: unknown severity code: debug"},
      {"severity in the wrong case", json{{"min_severity", "Critical"}}, kGlobal, -24007,
       "Invalid setting value: unknown severity code: Critical"},
      {"empty severity", json{{"min_severity", ""}}, kGlobal, -24007, "Invalid setting value: unknown severity code: "},
      {"severity without its row", json{{"min_severity", "notice"}}, kGlobal, -24007,
       "Invalid setting value: severity code not found in DB: notice"},
      {"two elements", json::array({true, nullptr}), kGlobal, -32602,
       "invalid length 2, expected struct Params with 3 elements"},
      {"four elements", json::array({true, nullptr, nullptr, nullptr}), kGlobal, -32602,
       "invalid length 4, expected fewer elements in array"},
      {"tenant-scoped caller", json{{"enabled", false}}, kScoped, -403, "Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [code, message] = refusal("security-event-notify-settings-set", c.params, c.uid);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
  }
  // SetUp does not reset the severity table, so the name has to be put back here for later tests.
  // The expectations in the loop do not end the test, so this line is reached even when a case
  // fails.
  sql("UPDATE security.event_severity SET code = 'notice' WHERE code = 'notice-renamed'");
  EXPECT_EQ(stored("email_settings", "security_log_email_min_severity"), "critical") << "no refused call wrote";
}

// Each change is recorded once, with what it replaced; a call that writes nothing is recorded
// without details; a refused call is not recorded.
TEST_F(SettingsMethods, ChangesAreAuditedWithOldAndNewValues) {
  // The log has to be running before the first change, and there would be nothing to compare if it
  // did not start, hence the fatal assertion.
  router_test::ScopedSecurityLog log(services());
  ASSERT_TRUE(log.started());
  // Events left by earlier changes would otherwise be part of the aggregated array below.
  sql("DELETE FROM security.security_event_log WHERE event_type = 'config.security_settings_changed'");

  // This write bypasses the router and adds no event; it only supplies the old value "true" for
  // the next call.
  put("archive_settings", "security_log_archive_enabled", "true");
  data(call("security-event-archive-settings-set",
            json{{"security_log_archive_enabled", false}, {"security_log_archive_path", "/srv/archive"}}));
  data(call("security-event-notify-settings-set", json{{"recipients", json{"a@b.c"}}}));
  data(call("security-event-notify-settings-set", json::object()));
  // A size of 1 is below the minimum, so of the four calls only three are expected as events.
  refusal("security-event-archive-settings-set", json{{"security_log_archive_target_size", 1}});
  // The query comes after the stop because the comparison needs the events of all the calls above
  // to be in the table.
  log.stop();

  // Events are compared in id order, which is the order of the calls. Old and new hold the stored
  // text, so the flag appears as "false" in quotes and the recipients as JSON text inside a
  // string. Old is null where the setting had no row, and details is null for the call with the
  // empty object.
  EXPECT_EQ(json::parse(scalar(
                "SELECT json_agg(json_build_object('user', user_id, 'object', object_type, 'result', result, "
                "'details', details) ORDER BY id) FROM security.security_event_log "
                "WHERE event_type = 'config.security_settings_changed'")),
            json::parse(R"([
              {"user": 841, "object": "archive_settings", "result": "success", "details": {"changes": {
                 "security_log_archive_enabled": {"old": "true", "new": "false"},
                 "security_log_archive_path": {"old": null, "new": "/srv/archive"}}}},
              {"user": 841, "object": "email_settings", "result": "success", "details": {"changes": {
                 "security_log_email_recipients": {"old": null, "new": "[\"a@b.c\"]"}}}},
              {"user": 841, "object": "email_settings", "result": "success", "details": null}
            ])"));
}

// A security database that was never opened is the masked -32603.
TEST_F(SettingsMethods, UnopenedSecurityDatabase) {
  // The pool is swapped in the services object that the router uses, so the original is kept and
  // put back after the loop; otherwise later tests would run without a security database.
  const ndd::db::PgPool opened = services().security_postgres;
  services().security_postgres = ndd::db::PgPool(nullptr);
  // The set methods are called without parameters too, so the reply cannot come from a refused
  // value. The archive list, log status and log verification methods must give the same answer as
  // the settings.
  for (const char* method : {"security-event-archive-settings-get", "security-event-archive-settings-set",
                             "security-event-notify-settings-get", "security-event-notify-settings-set",
                             "security-event-archive-list", "security-event-log-status", "security-event-log-verify"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(refusal(method, std::nullopt), (std::pair<int, std::string>{-32603, "Internal database error"}));
  }
  services().security_postgres = opened;
}

}  // namespace
}  // namespace methods_security_test
