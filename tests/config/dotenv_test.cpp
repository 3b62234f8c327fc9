/*
 * Follows a .env file from its parsed lines to the values a Config ends up with. Parsing collects
 * assignments up to the first bad line, and load uses them only for variables the environment does
 * not set. It keeps them in an overlay beside the process environment, while the separate startup
 * step writes them into the environment itself. The tests work in scratch directories, because the
 * file is searched for from the working directory upwards.
 */
#include <atomic>
#include <cstdlib>
#include <thread>

#include "config/dotenv.hpp"
#include "fixture.hpp"

namespace config_test {
namespace {

using ndd::config::Config;
using ndd::config::parse_dotenv;
using Entries = std::vector<std::pair<std::string, std::string>>;

struct ParseCase {
  const char* name;
  std::string_view content;
  Entries entries;
  // Counts lines from 1 and is empty when the whole content was read.
  std::optional<std::size_t> stopped_at;
};

const ParseCase kParseCases[] = {
    {"plain, export, comments, blanks", "# comment\n\nA=1\nexport B=two words\n  C=x\n",
     {{"A", "1"}, {"B", "two words"}, {"C", "x"}}, std::nullopt},
    {"value taken as is", "A= spaced # not a comment \nB=\nC=a=b\n",
     {{"A", " spaced # not a comment "}, {"B", ""}, {"C", "a=b"}}, std::nullopt},
    {"single quotes are literal", "A='x\\ny # z'\n", {{"A", "x\\ny # z"}}, std::nullopt},
    {"double-quote escapes", "A=\"l1\\nl2 \\\"q\\\" \\\\ \\t\" # trailing comment\n",
     {{"A", "l1\nl2 \"q\" \\ \\t"}}, std::nullopt},
    {"CRLF line ends", "A=1\r\nB='2'\r\n", {{"A", "1"}, {"B", "2"}}, std::nullopt},
    {"no final newline", "A=1", {{"A", "1"}}, std::nullopt},
    {"third line bad", "A=1\nB=2\nthis is not an assignment\nC=3\n", {{"A", "1"}, {"B", "2"}}, 3},
    {"bad name", "A=1\n1B=2\n", {{"A", "1"}}, 2},
    {"space inside name", "MY VAR=1\n", {}, 1},
    {"unterminated quote", "A=\"open\nB=2\n", {}, 1},
    {"text after closing quote", "A='x' y\n", {}, 1},
    {"export alone is no name", "export=1\nexportX=2\n", {{"export", "1"}, {"exportX", "2"}}, std::nullopt},
    {"non-UTF-8 bytes kept", "A=\xff\n", {{"A", "\xff"}}, std::nullopt},
};

TEST(DotenvParse, ReadsAssignmentsUntilTheFirstBadLine) {
  for (const auto& k : kParseCases) {
    SCOPED_TRACE(k.name);
    auto file = parse_dotenv(k.content);
    EXPECT_EQ(file.entries, k.entries);
    EXPECT_EQ(file.stopped_at_line, k.stopped_at);
  }
}

TEST_F(ConfigEnvTest, EnvironmentWinsOverTheFile) {
  dir_.write(".env", "AMQP_PORT=5673\n");
  env_.set("AMQP_PORT", "5674");
  auto c = Config::load();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->amqp_port, 5674);
}

TEST_F(ConfigEnvTest, FileAdditionsReachLaterLoadsWithoutTouchingTheEnvironment) {
  dir_.write(".env", "AMQP_PORT=5673\nDATABASE_URL=postgres://from-file/db\n");
  env_.unset("DATABASE_URL");  // a required variable may come from the file alone
  auto first = Config::load();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->amqp_port, 5673);
  EXPECT_EQ(first->database_url, "postgres://from-file/db");
  // The process environment must stay untouched, since changing it while other threads read it is
  // not thread-safe. Code that needs the file's values therefore has to go through read_env and
  // not getenv.
  EXPECT_EQ(std::getenv("AMQP_PORT"), nullptr);
  EXPECT_EQ(std::getenv("DATABASE_URL"), nullptr);
  EXPECT_EQ(ndd::config::read_env("AMQP_PORT"), "5673");

  // Additions are never changed or removed: neither an edited file nor moving away from it does.
  dir_.write(".env", "AMQP_PORT=5675\n");
  // Declared before the change of directory, so it is destroyed after it and the process is not
  // left inside a removed directory.
  ScratchDir elsewhere;
  ScopedCwd away(elsewhere.path());
  auto second = Config::load();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->amqp_port, 5673);
  EXPECT_EQ(second->database_url, "postgres://from-file/db");

  // from_env sees the overlay too: it is part of the environment as the configuration reads it.
  EXPECT_EQ(Config::from_env()->amqp_port, 5673);
}

TEST_F(ConfigEnvTest, ConcurrentLoadsAgreeOnTheFileAdditions) {
  // The network methods load per request on several threads at once.
  dir_.write(".env", "AMQP_PORT=5673\nVLAN_ID_MAX=300\n");
  std::vector<std::thread> threads;
  // The threads only count mismatches, and the one expectation runs after all are joined. Eight
  // threads with 50 loads each give 400 chances to see a half-filled overlay.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto c = Config::load();
        if (!c || c->amqp_port != 5673 || c->vlan_id_max != 300) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(std::getenv("VLAN_ID_MAX"), nullptr);
}

TEST_F(ConfigEnvTest, NearestFileAboveTheWorkingDirectoryStopsAtItsBadLine) {
  dir_.write(".env", "AMQP_HOST=from-parent\n");
  dir_.write("a/.env", "AMQP_PORT=5680\nAMQP_HEARTBEAT=30\nbroken line\nAMQP_POOL_SIZE=99\n");
  auto sub = dir_.path() / "a" / "b";
  std::filesystem::create_directories(sub);
  ScopedCwd in_sub(sub);
  auto c = Config::load();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->amqp_port, 5680);
  EXPECT_EQ(c->amqp_heartbeat, 30);
  EXPECT_EQ(c->amqp_pool_size, 10u);           // after the bad line
  EXPECT_EQ(c->amqp_host, "localhost");        // only the nearest file is read
}

TEST_F(ConfigEnvTest, NoFileLoadsFromTheEnvironmentAlone) {
  auto c = Config::load();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(*c, expected_base());
}

TEST_F(ConfigEnvTest, StartupStepAddsOnlyUnsetVariablesToTheEnvironment) {
  // The repeated name shows that the first assignment wins: once it is in the environment, the
  // second finds the variable already set.
  dir_.write(".env", "NDD_CONFIG_TEST_NEW=from-file\nNDD_CONFIG_TEST_OLD=from-file\nNDD_CONFIG_TEST_NEW=second\n");
  env_.unset("NDD_CONFIG_TEST_NEW");
  env_.set("NDD_CONFIG_TEST_OLD", "from-env");
  ndd::config::apply_dotenv_at_startup();
  EXPECT_STREQ(std::getenv("NDD_CONFIG_TEST_NEW"), "from-file");
  EXPECT_STREQ(std::getenv("NDD_CONFIG_TEST_OLD"), "from-env");
}

}  // namespace
}  // namespace config_test
