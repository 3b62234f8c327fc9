/*
 * Covers how environment variables become a Config, from the typed reader get_env up to from_env
 * and load. An optional variable that cannot be converted silently keeps its default, while a
 * required one ends the load with an error that names it. Since loading stops at the first
 * failure, the order in which variables are read is part of what the tables expect. Tests on the
 * shared fixture start from an environment holding the required variables, and each table row
 * changes only what it needs.
 */
#include <cctype>
#include <functional>

#include "config/config.hpp"
#include "fixture.hpp"

namespace config_test {
namespace {

using ndd::config::Config;
using ndd::config::ConfigLoadError;
using ndd::config::get_env;

TEST_F(ConfigEnvTest, OnlyRequiredVariablesGiveTheBuiltInDefaults) {
  auto c = Config::from_env();
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // These literals repeat part of the comparison above on purpose: if a default and the expected
  // record were changed together, that comparison would still hold and only the lines below would
  // fail.
  EXPECT_EQ(*c, expected_base());
  // The defaults the deployments and peers rely on, spelled out once.
  EXPECT_EQ(c->amqp_host, "localhost");
  EXPECT_EQ(c->amqp_port, 5672);
  EXPECT_EQ(c->influx_url, "http://localhost:8086");
  EXPECT_EQ(c->cluster_management_ip, "172.17.127.1");
  EXPECT_EQ(c->postgres_max_connections, 20u);
  EXPECT_EQ(c->zmq_receive_timeout, 59000);
  EXPECT_EQ(c->lm_port_min, 221);
  EXPECT_EQ(c->lm_port_max, 238);
  // 21600 seconds is six hours.
  EXPECT_EQ(c->async_request_timeout_secs, 21600);
  EXPECT_EQ(c->tsc_freq, 0u);
  // 4194304 is 4 * 1024 * 1024 bytes, or 4 MiB.
  EXPECT_EQ(c->request_max_bytes, 4194304u);
  EXPECT_EQ(c->security_database_url, "");
  // No built-in credentials for the broker's management API: edge creation stays off until set.
  EXPECT_EQ(c->amqp_mgmt_api_url, "");
  EXPECT_EQ(c->amqp_mgmt_api_user, "");
  EXPECT_EQ(c->amqp_mgmt_api_pass, "");
  EXPECT_EQ(c->smtp_send_from.find('@') != std::string::npos, true);
  // The prefix is checked by its shape, four lower-case letters and an underscore, and not by its
  // value. The size has to be asserted first, as back() and the index loop below rely on it.
  ASSERT_EQ(c->amqp_queue_prefix.size(), 5u);
  EXPECT_EQ(c->amqp_queue_prefix.back(), '_');
  // The cast matters: passing a negative char to the cctype functions is undefined behaviour.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c->amqp_queue_prefix[i])));
  ASSERT_EQ(c->amqp_edge_ctrl_pwd.size(), 19u);
  for (char ch : c->amqp_edge_ctrl_pwd) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
}

struct OptionalCase {
  const char* var;
  const char* value;
  // Turns the field under test into text, so that fields of different types fit in one table.
  std::function<std::string(const Config&)> field;
  const char* expected;
};

template <class F>
std::function<std::string(const Config&)> show(F f) {
  // The getter is captured by value, so the returned function stays usable after show has
  // returned.
  return [f](const Config& c) { return fmt::format("{}", f(c)); };
}

// These getters must stay above the table: objects in one file are initialised in order of
// definition, and the rows copy them.
const auto kPort = show([](const Config& c) { return c.amqp_port; });
const auto kSkipPg = show([](const Config& c) { return c.skip_postgres_migrations; });
const auto kProbe = show([](const Config& c) { return static_cast<unsigned>(c.vm_liveness_probe_enabled); });

// A numeric value must fit its type as a whole, or the default stays: 65536 is one too many for a
// port and gives 5672, and 2147483648 is one above the 32-bit signed maximum and gives 3000. A
// leading plus is accepted, a leading space is not. Text is different: spaces and even an empty
// value are kept, and only bytes that are not UTF-8 fall back. The square brackets make kept
// spaces and empty text visible.
const OptionalCase kOptionalCases[] = {
    {"AMQP_PORT", "abc", kPort, "5672"},
    {"AMQP_PORT", "65536", kPort, "5672"},
    {"AMQP_PORT", "-1", kPort, "5672"},
    {"AMQP_PORT", "", kPort, "5672"},
    {"AMQP_PORT", " 5673", kPort, "5672"},
    {"AMQP_PORT", "+5673", kPort, "5673"},
    {"AMQP_PORT", "65535", kPort, "65535"},
    {"VLAN_ID_MIN", "-5", show([](const Config& c) { return c.vlan_id_min; }), "-5"},
    {"POSTGRES_MAX_CONNECTIONS", "-1", show([](const Config& c) { return c.postgres_max_connections; }), "20"},
    {"ZMQ_SEND_TIMEOUT", "2147483648", show([](const Config& c) { return c.zmq_send_timeout; }), "3000"},
    {"ASYNC_STORE_GRACE_SECS", "-60", show([](const Config& c) { return c.async_store_grace_secs; }), "-60"},
    {"SKIP_POSTGRES_MIGRATIONS", "TRUE", kSkipPg, "false"},
    {"SKIP_POSTGRES_MIGRATIONS", "1", kSkipPg, "false"},
    {"SKIP_POSTGRES_MIGRATIONS", "yes", kSkipPg, "false"},
    {"SKIP_POSTGRES_MIGRATIONS", "true ", kSkipPg, "false"},
    {"SKIP_POSTGRES_MIGRATIONS", "true", kSkipPg, "true"},
    {"VM_LIVENESS_PROBE_ENABLED", "0", kProbe, "0"},
    {"VM_LIVENESS_PROBE_ENABLED", "2", kProbe, "2"},
    {"VM_LIVENESS_PROBE_ENABLED", "true", kProbe, "1"},
    {"VM_LIVENESS_PROBE_ENABLED", "256", kProbe, "1"},
    {"AMQP_HOST", " broker.local ", show([](const Config& c) { return "[" + c.amqp_host + "]"; }), "[ broker.local ]"},
    {"AMQP_HOST", "\xff\xfe", show([](const Config& c) { return c.amqp_host; }), "localhost"},
    {"SMTP_SEND_FROM", "", show([](const Config& c) { return "[" + c.smtp_send_from + "]"; }), "[]"},
    {"TSC_FREQ", "2.4e9", show([](const Config& c) { return c.tsc_freq; }), "0"},
    {"TSC_FREQ", "18446744073709551615", show([](const Config& c) { return c.tsc_freq; }), "18446744073709551615"},
    {"REQUEST_MAX_BYTES", "1048576", show([](const Config& c) { return c.request_max_bytes; }), "1048576"},
    {"REQUEST_MAX_BYTES", "4MiB", show([](const Config& c) { return c.request_max_bytes; }), "4194304"},
};

TEST_F(ConfigEnvTest, OptionalVariablesFallBackSilently) {
  for (const auto& k : kOptionalCases) {
    // The debug format quotes and escapes the value, so blanks and broken bytes can be read in a
    // failure message.
    SCOPED_TRACE(fmt::format("{}={:?}", k.var, k.value));
    // Declared inside the loop so that a row's variable is put back before the next row starts.
    ScopedEnv one;
    one.set(k.var, k.value);
    auto c = Config::from_env();
    ASSERT_TRUE(c.has_value()) << c.error().display();
    EXPECT_EQ(k.field(*c), k.expected);
  }
}

struct RequiredCase {
  const char* name;
  // Unsetting is done before setting, so a variable named in both lists would end up set.
  std::vector<const char*> unset;
  std::vector<std::pair<const char*, const char*>> set;
  ConfigLoadError::Kind kind;
  const char* display;
};

// Rows with two faults fix the reading order. AMQP_MGMT_DISPATCHER_USER is reported although
// DATABASE_URL is missing too, so it is read earlier. Text that is not UTF-8 counts as missing and
// not as a parse error, which is why AMQP_MGMT2VI_USER is named in the last row although it is
// set. The words "Missing env var" appear twice because display puts the kind in front of a text
// that already has them.
const RequiredCase kRequiredCases[] = {
    {"database url unset", {"DATABASE_URL"}, {}, ConfigLoadError::Kind::MissingVar,
     "Missing env var: Missing env var DATABASE_URL"},
    {"first read is reported", {"DATABASE_URL", "AMQP_MGMT_DISPATCHER_USER"}, {},
     ConfigLoadError::Kind::MissingVar, "Missing env var: Missing env var AMQP_MGMT_DISPATCHER_USER"},
    {"password read after its user", {"AMQP_MGMT2NET_PASS", "AMQP_MGMT2EDGE_USER"}, {},
     ConfigLoadError::Kind::MissingVar, "Missing env var: Missing env var AMQP_MGMT2NET_PASS"},
    {"node base after influx", {"CLUSTER_NODE_BASE", "INFLUX_PASSWORD"}, {},
     ConfigLoadError::Kind::MissingVar, "Missing env var: Missing env var INFLUX_PASSWORD"},
    {"quantity is a word", {}, {{"CLUSTER_NODE_QUANTITY", "three"}}, ConfigLoadError::Kind::ParseError,
     "Parse error: Failed to parse env var CLUSTER_NODE_QUANTITY"},
    {"node base negative", {}, {{"CLUSTER_NODE_BASE", "-1"}}, ConfigLoadError::Kind::ParseError,
     "Parse error: Failed to parse env var CLUSTER_NODE_BASE"},
    {"required text not UTF-8", {}, {{"INFLUX_USER", "adm\xc3\x28"}}, ConfigLoadError::Kind::MissingVar,
     "Missing env var: Missing env var INFLUX_USER"},
    {"bad user before a later missing one", {"INFLUX_USER"}, {{"AMQP_MGMT2VI_USER", "\x80"}},
     ConfigLoadError::Kind::MissingVar, "Missing env var: Missing env var AMQP_MGMT2VI_USER"},
};

TEST_F(ConfigEnvTest, RequiredVariablesStopTheLoadAtTheFirstFailure) {
  for (const auto& k : kRequiredCases) {
    SCOPED_TRACE(k.name);
    ScopedEnv scoped;
    for (const char* n : k.unset) scoped.unset(n);
    for (const auto& [n, v] : k.set) scoped.set(n, v);
    auto c = Config::from_env();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), k.kind);
    EXPECT_EQ(c.error().display(), k.display);
    EXPECT_EQ(fmt::format("{}", c.error()), k.display);
    auto loaded = Config::load();
    ASSERT_FALSE(loaded.has_value());
    // load hands its error on as plain text, equal to the display form of the error from from_env.
    EXPECT_EQ(loaded.error(), k.display);
  }
}

// Only an absent variable stops the load. An empty one passes here and is refused later by
// validate, so a caller that skips validate can hold an empty url.
TEST_F(ConfigEnvTest, EmptyRequiredTextLoadsAndIsLeftToTheChecks) {
  env_.set("DATABASE_URL", "");
  auto c = Config::load();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->database_url, "");
}

TEST(ConfigLoadError, CarriedAndDisplayTexts) {
  auto missing = ConfigLoadError::missing_var("DATABASE_URL");
  EXPECT_EQ(missing.text(), "Missing env var DATABASE_URL");
  EXPECT_EQ(missing.display(), "Missing env var: Missing env var DATABASE_URL");
  auto parse = ConfigLoadError::parse_error("AMQP_PORT");
  EXPECT_EQ(parse.text(), "Failed to parse env var AMQP_PORT");
  EXPECT_EQ(parse.display(), "Parse error: Failed to parse env var AMQP_PORT");
  auto bad = ConfigLoadError::bad_default("LM_PORT_MIN", "invalid digit found in string");
  // A broken built-in default shares the kind ParseError with a bad variable, so only the text
  // tells the two apart.
  EXPECT_EQ(bad.kind(), ConfigLoadError::Kind::ParseError);
  EXPECT_EQ(bad.display(), "Parse error: Failed to parse default value for LM_PORT_MIN: invalid digit found in string");
}

// One reader call per row: the value's conversion for the type named in the row.
struct ReaderCase {
  const char* type;
  const char* value;
  const char* expected;  // the converted value, or "parse" / "missing"
};

// Signs depend on the type: "-0" is 0 for i32 but is refused for u16, which takes no minus at all.
// Leading zeros are fine, so "007" is 7, while a lone sign, a hex prefix or a trailing space is
// refused. The last row asks for a number and still expects "missing", because the UTF-8 check
// comes before the conversion.
const ReaderCase kReaderCases[] = {
    {"u8", "255", "255"}, {"u8", "256", "parse"}, {"u8", "+0", "0"},
    {"u16", "", "parse"}, {"u16", "+", "parse"}, {"u16", "-0", "parse"}, {"u16", "0x10", "parse"},
    {"u16", "1 ", "parse"}, {"u16", "007", "7"}, {"u16", "++1", "parse"},
    {"u32", "4294967295", "4294967295"}, {"u32", "4294967296", "parse"},
    {"u64", "18446744073709551616", "parse"}, {"u64", "1e3", "parse"},
    {"i32", "-2147483648", "-2147483648"}, {"i32", "-2147483649", "parse"}, {"i32", "2147483647", "2147483647"},
    {"i32", "-", "parse"}, {"i32", "-0", "0"}, {"i32", "+-1", "parse"},
    {"i64", "-9223372036854775808", "-9223372036854775808"}, {"i64", "9223372036854775808", "parse"},
    {"bool", "true", "true"}, {"bool", "false", "false"}, {"bool", "False", "parse"}, {"bool", "", "parse"},
    {"text", "", ""}, {"text", " a b ", " a b "}, {"text", "h\xc3\xa9llo", "h\xc3\xa9llo"},
    {"text", "\xed\xa0\x80", "missing"},  // an encoded surrogate is not UTF-8
    {"u16", "\xff", "missing"},
};

// Folds every outcome into one string, so values and failures can share a column in the table. On
// failure it also checks that the error text names the variable and matches the kind.
template <class T>
std::string read_as(const char* name) {
  auto v = get_env<T>(name);
  if (!v) {
    EXPECT_EQ(v.error().text(), (v.error().kind() == ConfigLoadError::Kind::MissingVar ? "Missing env var "
                                                                                        : "Failed to parse env var ") +
                                    std::string(name));
    return v.error().kind() == ConfigLoadError::Kind::MissingVar ? "missing" : "parse";
  }
  // The cast asks for a number outright, so 255 prints as "255" without relying on how a byte type
  // is formatted.
  if constexpr (std::is_same_v<T, std::uint8_t>) return fmt::format("{}", static_cast<unsigned>(*v));
  else return fmt::format("{}", *v);
}

TEST(GetEnv, ConvertsWholeValuesOnly) {
  const char* name = "NDD_CONFIG_TEST_READER";
  ScopedEnv env;
  for (const auto& k : kReaderCases) {
    SCOPED_TRACE(fmt::format("{} {:?}", k.type, k.value));
    env.set(name, k.value);
    std::string_view t = k.type;
    // Any type name not listed here falls through to text, so a new type needs its own branch as
    // well as its rows; without one, its values would be read as strings.
    std::string got = t == "u8"     ? read_as<std::uint8_t>(name)
                      : t == "u16"  ? read_as<std::uint16_t>(name)
                      : t == "u32"  ? read_as<std::uint32_t>(name)
                      : t == "u64"  ? read_as<std::uint64_t>(name)
                      : t == "i32"  ? read_as<std::int32_t>(name)
                      : t == "i64"  ? read_as<std::int64_t>(name)
                      : t == "bool" ? read_as<bool>(name)
                                    : read_as<std::string>(name);
    EXPECT_EQ(got, k.expected);
  }
  // An unset variable is "missing" for every type tried here, whereas the empty value in the table
  // is a parse error for bool and a valid value for text.
  env.unset(name);
  EXPECT_EQ(read_as<std::string>(name), "missing");
  EXPECT_EQ(read_as<bool>(name), "missing");
}

}  // namespace
}  // namespace config_test
