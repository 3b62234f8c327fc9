#include <csignal>

#include "platform/process.hpp"

namespace config_test {
namespace {

using ndd::platform::run_program;

TEST(RunProgram, CollectsBothStreamsAndTheExitStatus) {
  std::vector<std::string> args = {"-c", "printf out; printf err >&2; exit 3"};
  auto r = run_program("sh", args);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_text, "out");
  EXPECT_EQ(r->stderr_text, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->term_signal.has_value());
  EXPECT_FALSE(r->success());
}

TEST(RunProgram, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  auto r = run_program("/usr/bin/printf", std::vector<std::string>{"[%s]", "a b", "$HOME", "*", ""});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_text, "[a b][$HOME][*][]");
  EXPECT_TRUE(r->success());
}

TEST(RunProgram, LargeOutputOnBothStreamsDoesNotStall) {
  // Each stream gets far more than a pipe buffer; reading one only would deadlock.
  std::vector<std::string> args = {"-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"};
  auto r = run_program("sh", args);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_text.size(), 1000000u);
  EXPECT_EQ(r->stderr_text.size(), 1000000u);
}

TEST(RunProgram, ReportsSignalAndStartFailure) {
  std::vector<std::string> args = {"-c", "kill -TERM $$"};
  auto killed = run_program("sh", args);
  ASSERT_TRUE(killed.has_value()) << killed.error();
  EXPECT_FALSE(killed->exit_code.has_value());
  EXPECT_EQ(killed->term_signal, SIGTERM);

  auto missing = run_program("ndd-no-such-program-anywhere", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace config_test
