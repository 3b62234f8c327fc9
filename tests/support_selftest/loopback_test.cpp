// The launchers' guard: a dispatcher whose settings point off this machine is never started.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/env.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

namespace {

// Everything on this machine, as scripts/services env gives it.
Env local_env() {
  // These settings pass the guard as they are, so a case that changes one variable owes its
  // verdict to that change alone. AMQP_MGMT_API_URL is left out; the cases about it add it.
  return {
      {"CLUSTER_MANAGEMENT_IP", "127.0.0.1"},
      {"AMQP_HOST", "127.0.0.1"},
      {"INFLUX_URL", "http://127.0.0.1:58086"},
      {"SMTP_HOST", "127.0.0.1"},
      {"DATABASE_URL", "postgres://nivaro:pw@127.0.0.1:55432/nivaro_cluster"},
      {"SECURITY_DATABASE_URL", "postgres://nivaro:pw@127.0.0.1:55432/nivaro_security"},
  };
}

// One change to local_env() and the verdict it must lead to.
struct Case {
  const char* name;
  const char* variable;
  const char* value;  // nullptr removes the variable
  const char* refusal;  // a part of the reason; nullptr: started
};

const Case kCases[] = {
    {"all loopback", "AMQP_HOST", "127.0.0.1", nullptr},
    {"localhost by name", "AMQP_HOST", "LocalHost", nullptr},
    {"another loopback address", "CLUSTER_MANAGEMENT_IP", "127.3.2.1", nullptr},
    {"IPv6 loopback", "CLUSTER_MANAGEMENT_IP", "::1", nullptr},
    {"broker default", "AMQP_HOST", nullptr, nullptr},
    {"InfluxDB default", "INFLUX_URL", nullptr, nullptr},
    {"mail off", "SMTP_HOST", "", nullptr},
    {"mail unset", "SMTP_HOST", nullptr, nullptr},
    {"database unset", "DATABASE_URL", nullptr, nullptr},
    {"database over a socket", "DATABASE_URL", "postgresql:///nivaro?host=/run/postgresql", nullptr},
    {"database in keyword form", "DATABASE_URL", "host=127.0.0.1 port=5432 dbname=x", nullptr},
    {"cluster manager default", "CLUSTER_MANAGEMENT_IP", nullptr, "CLUSTER_MANAGEMENT_IP is unset"},
    {"cluster manager elsewhere", "CLUSTER_MANAGEMENT_IP", "172.17.127.1", "CLUSTER_MANAGEMENT_IP names 172.17.127.1"},
    {"broker elsewhere", "AMQP_HOST", "rabbit.example", "AMQP_HOST names rabbit.example"},
    {"InfluxDB elsewhere", "INFLUX_URL", "http://u:p@10.0.0.5:8086", "INFLUX_URL names 10.0.0.5"},
    {"InfluxDB unreadable", "INFLUX_URL", "not a url", "INFLUX_URL names no host"},
    {"mail elsewhere", "SMTP_HOST", "mail.example", "SMTP_HOST names mail.example"},
    {"broker management API on loopback", "AMQP_MGMT_API_URL", "http://127.0.0.1:56723", nullptr},
    {"broker management API elsewhere", "AMQP_MGMT_API_URL", "https://mgmt.example:15671",
     "AMQP_MGMT_API_URL names mgmt.example"},
    {"database elsewhere", "DATABASE_URL", "postgres://u:p@db.example/x", "DATABASE_URL names db.example"},
    {"second database host elsewhere", "DATABASE_URL", "postgres://u:p@127.0.0.1,10.1.1.1/x", "names 10.1.1.1"},
    {"database address elsewhere", "DATABASE_URL", "host=127.0.0.1 hostaddr=10.2.2.2 dbname=x", "names 10.2.2.2"},
    {"security database elsewhere", "SECURITY_DATABASE_URL", "postgres://u:p@10.3.3.3/s",
     "SECURITY_DATABASE_URL names 10.3.3.3"},
};

class LoopbackGuard : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = nivaro_test::scratch_dir("loopback"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LoopbackGuard, EverySettingTheServiceDialsMustStayOnThisMachine) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Env env = local_env();
    // Removing a variable and setting it to an empty text are separate cases, as "mail unset" and
    // "mail off" show.
    if (c.value == nullptr) env.erase(c.variable);
    else env[c.variable] = c.value;
    // Holds the reason for the refusal, or nothing when the start is allowed.
    const auto foreign = nivaro_test::foreign_endpoint(env, dir_);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(foreign) << *foreign;
    } else {
      // This assertion ends the whole loop, because the next line dereferences the reason; the
      // cases after it then do not run.
      ASSERT_TRUE(foreign);
      EXPECT_THAT(*foreign, ::testing::HasSubstr(c.refusal));
    }
  }
}

// The service reads the nearest .env for what its environment leaves unset, and so does the guard;
// a variable the environment sets wins over the file.
TEST_F(LoopbackGuard, TheNearestDotenvFillsInWhatTheEnvironmentLeavesUnset) {
  fs::create_directories(dir_ / "work");
  std::ofstream(dir_ / ".env") << "CLUSTER_MANAGEMENT_IP=10.9.9.9\nAMQP_HOST=127.0.0.1\n";
  Env env = local_env();
  env.erase("CLUSTER_MANAGEMENT_IP");
  // The work directory has no .env of its own, so the file is found one level up.
  const auto foreign = nivaro_test::foreign_endpoint(env, dir_ / "work");
  ASSERT_TRUE(foreign);
  // Without the file the reason would be that the variable is unset; the address shows that the
  // value was read from it.
  EXPECT_THAT(*foreign, ::testing::HasSubstr("CLUSTER_MANAGEMENT_IP names 10.9.9.9"));

  env["CLUSTER_MANAGEMENT_IP"] = "127.0.0.1";
  EXPECT_FALSE(nivaro_test::foreign_endpoint(env, dir_ / "work"));
}

// A stand-in program under the service's name shows whether the launcher started it.
TEST_F(LoopbackGuard, TheLauncherStartsNoDispatcherThatWouldDialElsewhere) {
  const fs::path program = dir_ / std::string(nivaro_test::kDispatcherProgram);
  // The temporary stream closes the script at the end of the statement. Linux refuses to execute a
  // file that is still open for writing.
  std::ofstream(program) << "#!/bin/sh\necho started\n";
  ::chmod(program.c_str(), 0755);

  Env env = local_env();
  env["PATH"] = "/usr/bin:/bin";
  // The control run: it proves that the script starts and prints its line, so that the missing
  // line further down means something.
  const auto started = nivaro_test::run_process(program.string(), dir_, env);
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.output, "started\n");

  env["CLUSTER_MANAGEMENT_IP"] = "172.17.127.1";
  nivaro_test::ProcessOutcome refused;
  // Passes only if the statement raises exactly one non-fatal failure containing this text; that
  // failure is then not counted against the test.
  EXPECT_NONFATAL_FAILURE(refused = nivaro_test::run_process(program.string(), dir_, env),
                          "the dispatcher was not started: CLUSTER_MANAGEMENT_IP names 172.17.127.1");
  // No exit status of a program: an exited process reports 0 to 255.
  EXPECT_EQ(refused.status, -1);
  EXPECT_THAT(refused.output, ::testing::Not(::testing::HasSubstr("started\n")));
}

}  // namespace
