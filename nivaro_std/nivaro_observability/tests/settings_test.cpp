// Parse rules of the logging variables and the filter directives.
#include <gtest/gtest.h>

#include "internal.hpp"

namespace nivaro_observability::detail {
namespace {

using Opt = std::optional<std::string>;

// Accepted is one optional plus sign followed by digits whose value fits 64 bits. Everything else
// gives the default of 131072, with no trimming and no partial parse: "1e3" is not read as 1. Zero
// is a real value here, unlike for the file limit.
TEST(LogSettings, BufferLinesTakesStrictUnsignedDecimalsOnly) {
  const struct {
    Opt value;
    std::uint64_t expected;
  } cases[] = {
      {std::nullopt, 131072},
      {"+500", 500},
      {"500", 500},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"-1", 131072},
      {"", 131072},
      {"+", 131072},
      {"++5", 131072},
      {"1e3", 131072},
      {"500 ", 131072},
      {" 500", 131072},
      {"18446744073709551616", 131072},
      {"123456789012345678901", 131072},  // 21 digits
  };
  // The table's largest accepted value is UINT64_MAX. One more, 18446744073709551616, falls back
  // to the default instead of wrapping to 0 or stopping at the maximum.
  for (const auto& c : cases)
    EXPECT_EQ(buffer_lines_from(c.value), c.expected) << "value: " << c.value.value_or("<unset>");
}

// The match is exact, with regard to case and spaces. A misspelt value is no error but selects
// JSON, so it also moves the output to the daily file.
TEST(LogSettings, FormatIsJsonUnlessExactlyCompactOrPretty) {
  const struct {
    Opt value;
    LogFormat expected;
  } cases[] = {
      {std::nullopt, LogFormat::Json}, {"pretty", LogFormat::Pretty}, {"compact", LogFormat::Compact},
      {"Compact", LogFormat::Json},    {" compact", LogFormat::Json}, {"compact ", LogFormat::Json},
      {"PRETTY", LogFormat::Json},     {"", LogFormat::Json},         {"json", LogFormat::Json},
  };
  for (const auto& c : cases)
    EXPECT_EQ(log_format_from(c.value), c.expected) << "value: " << c.value.value_or("<unset>");
}

// Uses the same number syntax as the buffer size, so "+7" is 7, but zero is replaced by the
// default: a limit of 0 would leave no room even for today's file.
TEST(LogSettings, MaxFilesDefaultsToFourteenAndZeroMeansDefault) {
  const struct {
    Opt value;
    std::uint64_t expected;
  } cases[] = {{std::nullopt, 14}, {"0", 14}, {"word", 14}, {"3", 3}, {"+7", 7}, {"-3", 14}};
  for (const auto& c : cases)
    EXPECT_EQ(max_files_from(c.value), c.expected) << "value: " << c.value.value_or("<unset>");
}

// Only an absent variable gets the default path. An empty value is passed through as it is, so
// unset and empty stay distinguishable to the caller.
TEST(LogSettings, DirDefaultsToVarLogServiceButKeepsAnEmptyValue) {
  EXPECT_EQ(log_dir_from(std::nullopt, "svc"), "/var/log/svc");
  EXPECT_EQ(log_dir_from(Opt(""), "svc"), "");
  EXPECT_EQ(log_dir_from(Opt("/srv/logs"), "svc"), "/srv/logs");
}

TEST(LogSettings, NonUtf8ValuesCountAsUnset) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("/var/log/caf\xc3\xa9"));
  // In UTF-8 the byte e9 announces two more bytes, which are missing here; the line above has the
  // same letter properly encoded as c3 a9.
  EXPECT_FALSE(is_valid_utf8("/var/log/caf\xe9"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong '/'
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  ::setenv("NIVARO_OBS_TEST_VAR", "/tmp/\xff", 1);
  // One bad byte makes the whole variable count as unset; the readable part before it is not used.
  EXPECT_EQ(env_text("NIVARO_OBS_TEST_VAR"), std::nullopt);
  ::unsetenv("NIVARO_OBS_TEST_VAR");
}

TEST(LogFilter, DirectivesSelectByLongestWholeSegmentPrefix) {
  // "critical" still lets Error events through, so only "off" silences them. Level names may be in
  // capitals, and spaces around names, equals signs and commas are ignored.
  const struct {
    const char* directives;
    Level level;
    const char* target;
    bool expected;
  } cases[] = {
      {"info", Level::Info, "any::thing", true},
      {"info", Level::Debug, "any::thing", false},
      {"WARN", Level::Info, "a", false},
      {"error", Level::Error, "a", true},
      {"critical", Level::Error, "a", true},
      {"off", Level::Error, "panic", false},
      {"trace", Level::Trace, "a", true},
      // A target directive alone leaves other targets at info.
      {"app::db=debug", Level::Debug, "app::db", true},
      {"app::db=debug", Level::Debug, "app::db::pool", true},
      {"app::db=debug", Level::Debug, "app::dbx", false},
      {"app::db=debug", Level::Debug, "app", false},
      {"app::db=debug", Level::Info, "other", true},
      // The most specific target wins over shorter ones and the bare level.
      {"warn,app=debug,app::db=error", Level::Debug, "app::http", true},
      {"warn,app=debug,app::db=error", Level::Warn, "app::db::pool", false},
      {"app::db=error,app=debug,warn", Level::Warn, "app::db", false},
      {"warn,app=debug,app::db=error", Level::Info, "lib", false},
      {"app=off,info", Level::Error, "app::x", false},
      {" app = debug , error ", Level::Debug, "app", true},
      // A later directive for the same target replaces the earlier one.
      {"app=debug,app=error", Level::Warn, "app", false},
  };
  // Take app::db::pool under "warn,app=debug,app::db=error": both app and app::db match, the
  // longer one decides, and its error level drops a Warn event. The order of the directives
  // matters only when the same target appears twice.
  for (const auto& c : cases) {
    const auto f = Filter::parse(c.directives);
    // An assertion that stops the test, because `f` is dereferenced next.
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.expected)
        << c.directives << " / " << level_name(c.level) << " " << c.target;
  }
}

// One bad part discards the valid ones too: "info,app=loud" does not leave "info" in force. A
// specification without any directive, such as " , ", is rejected as well.
TEST(LogFilter, InvalidSpecsAreRejectedWhole) {
  for (const char* directives : {"", " , ", "verbose", "app=", "=info", "info,app=loud", "app=debug=x"})
    EXPECT_FALSE(Filter::parse(directives)) << '"' << directives << '"';
  const Filter fallback;  // what an invalid or unset variable gives
  EXPECT_TRUE(fallback.enabled(Level::Info, "x"));
  EXPECT_FALSE(fallback.enabled(Level::Debug, "x"));
}

}  // namespace
}  // namespace nivaro_observability::detail
