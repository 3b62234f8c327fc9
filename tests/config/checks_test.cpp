/*
 * Runs the two configuration steps that follow loading: validate, which returns the text of the
 * first rule broken, and resolve_tsc_freq, which asks an external program for the clock frequency.
 * The validation table breaks a known good Config one row at a time, and a second test repeats
 * some of the checks on records loaded from the environment. The frequency tests put shell scripts
 * in the place of sysctl, then compare the stored number and the single log event. Both tables
 * expect exact message texts, so rewording a message means changing its row.
 */
#include <sys/stat.h>

#include <functional>

#include "config/config.hpp"
#include "env_guard.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"

namespace config_test {
namespace {

using ndd::config::Config;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// The default record leaves the security database url empty, which validate refuses, so it is
// filled in here to give a base that passes.
Config valid_config() {
  Config c = expected_base();
  c.security_database_url = "postgres://sec@db.local/security";
  return c;
}

struct ValidateCase {
  const char* name;
  // Applied to a fresh valid record, so whatever validate reports comes from this change alone.
  std::function<void(Config&)> change;
  const char* error;  // nullptr: passes
};

// Several rows fix the order of the checks as well as their texts. With lm max 0 the default
// minimum of 221 is also above the maximum, yet the range error on the maximum is reported, so
// ranges are checked before the two bounds are compared. With both ports at 65536 the minimum is
// named first. The row 300 above 200 keeps both ports in range, so that only the comparison can
// fail.
const ValidateCase kValidateCases[] = {
    {"defaults pass", [](Config&) {}, nullptr},
    {"database url empty", [](Config& c) { c.database_url.clear(); }, "DATABASE_URL is required"},
    {"both urls empty: the first only",
     [](Config& c) { c.database_url.clear(); c.security_database_url.clear(); }, "DATABASE_URL is required"},
    {"security url empty", [](Config& c) { c.security_database_url.clear(); }, "SECURITY_DATABASE_URL is required"},
    {"spaces are not empty", [](Config& c) { c.database_url = " "; c.cluster_management_ip = " "; }, nullptr},
    {"management ip empty", [](Config& c) { c.cluster_management_ip.clear(); }, "CLUSTER_MANAGEMENT_IP is required"},
    {"no nodes", [](Config& c) { c.cluster_node_quantity = 0; }, "CLUSTER_NODE_QUANTITY must be greater than 0"},
    {"zmq receive timeout negative", [](Config& c) { c.zmq_receive_timeout = -1; },
     "ZMQ_RECEIVE_TIMEOUT must not be negative"},
    {"zmq receive timeout zero", [](Config& c) { c.zmq_receive_timeout = 0; }, nullptr},
    {"lm min 0", [](Config& c) { c.lm_port_min = 0; }, "LM_PORT_MIN must be in range (0, 65536)"},
    {"lm min negative", [](Config& c) { c.lm_port_min = -1; }, "LM_PORT_MIN must be in range (0, 65536)"},
    {"lm min 65536", [](Config& c) { c.lm_port_min = 65536; c.lm_port_max = 65536; }, "LM_PORT_MIN must be in range (0, 65536)"},
    {"lm max 70000", [](Config& c) { c.lm_port_max = 70000; }, "LM_PORT_MAX must be in range (0, 65536)"},
    {"lm max 0", [](Config& c) { c.lm_port_max = 0; }, "LM_PORT_MAX must be in range (0, 65536)"},
    {"lm min above max", [](Config& c) { c.lm_port_min = 300; c.lm_port_max = 200; },
     "LM_PORT_MIN must be less than or equal to LM_PORT_MAX"},
    {"equal bounds", [](Config& c) { c.lm_port_min = 238; c.lm_port_max = 238; }, nullptr},
    {"range ends", [](Config& c) { c.lm_port_min = 1; c.lm_port_max = 65535; }, nullptr},
    {"management api https", [](Config& c) { c.amqp_mgmt_api_url = "https://broker.example:15671"; }, nullptr},
    {"management api not http", [](Config& c) { c.amqp_mgmt_api_url = "ftp://broker.example/"; },
     "AMQP_MGMT_API_URL must be an http or https URL"},
    {"management api no url", [](Config& c) { c.amqp_mgmt_api_url = "broker.example:15672"; },
     "AMQP_MGMT_API_URL must be an http or https URL"},
    {"management api user and password", [](Config& c) { c.amqp_mgmt_api_user = "a"; c.amqp_mgmt_api_pass = "b"; },
     nullptr},
    {"management api user alone", [](Config& c) { c.amqp_mgmt_api_user = "a"; },
     "AMQP_MGMT_API_USER and AMQP_MGMT_API_PASS must be set together"},
    {"management api password alone", [](Config& c) { c.amqp_mgmt_api_pass = "b"; },
     "AMQP_MGMT_API_USER and AMQP_MGMT_API_PASS must be set together"},
};

TEST(Config, ManagementApiAddressDefaultsToTheBrokerHost) {
  struct Case {
    const char* host;
    const char* url;
    const char* address;
  };
  for (const Case& k : {Case{"rabbit.local", "", "http://rabbit.local:15672"},
                        Case{"fd00::5", "", "http://[fd00::5]:15672"},
                        Case{"rabbit.local", "https://mgmt.local:15671", "https://mgmt.local:15671"}}) {
    Config c = valid_config();
    c.amqp_host = k.host;
    c.amqp_mgmt_api_url = k.url;
    EXPECT_EQ(c.amqp_mgmt_api_address(), k.address) << k.host << " " << k.url;
  }
}

TEST(Validate, ReportsTheFirstFailingCheck) {
  for (const auto& k : kValidateCases) {
    SCOPED_TRACE(k.name);
    Config c = valid_config();
    k.change(c);
    auto r = c.validate();
    if (k.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      // Stops before error() is read on a successful result, which would not be valid. It also
      // ends the whole test, so later rows do not run.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), k.error);
    }
  }
}

TEST_F(ConfigEnvTest, ValidateOnLoadedRecords) {
  // Unset SECURITY_DATABASE_URL loads as empty and is refused; an unset management ip is not.
  auto c = Config::load();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->validate().error(), "SECURITY_DATABASE_URL is required");
  // Each load reads the environment again, so the test can go on changing variables between calls.
  env_.set("SECURITY_DATABASE_URL", "postgres://sec@db.local/security");
  EXPECT_TRUE(Config::load()->validate().has_value());
  // Set but empty is not the same as unset: the empty text is kept and refused, while an unset
  // variable takes the built-in address.
  env_.set("CLUSTER_MANAGEMENT_IP", "");
  EXPECT_EQ(Config::load()->validate().error(), "CLUSTER_MANAGEMENT_IP is required");
  // Brings the default address back, so that the node quantity is the only thing left to refuse.
  env_.unset("CLUSTER_MANAGEMENT_IP");
  env_.set("CLUSTER_NODE_QUANTITY", "0");
  EXPECT_EQ(Config::load()->validate().error(), "CLUSTER_NODE_QUANTITY must be greater than 0");
}

class TscFreqTest : public ::testing::Test {
 protected:
  // An executable stand-in for sysctl that runs `body` as a shell script.
  std::string fake(const std::string& body, const std::string& name = "fake-sysctl") {
    // Rows that share the default name overwrite the same file, so a script is only good until the
    // next call with that name. The file has to exist before its mode can be made executable.
    auto p = dir_.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  ScratchDir dir_;
};

struct TscCase {
  const char* name;
  const char* script;  // nullptr: the program does not exist
  // 0 stands for an unknown frequency, and each row that ends in a warning expects it.
  std::uint64_t freq;
  Level level;
  const char* message;
};

// The message shows the number divided by 10^9 with one decimal, so 2400000000 reads 2.4 GHz and 7
// reads 0.0 GHz. A program killed by a signal has no exit code and is reported as -1. Output that
// is not UTF-8 still reaches the log, with the bad byte 0xFF replaced by U+FFFD. The last script
// prints 7 only when it gets exactly the arguments -n and machdep.tsc_freq.
const TscCase kTscCases[] = {
    {"prints a frequency", "printf '2400000000\\n'", 2400000000u, Level::Info,
     "TSC freq from sysctl: 2400000000 (2.4 GHz)"},
    {"surrounding white space", "printf '  3000000000 \\n\\n'", 3000000000u, Level::Info,
     "TSC freq from sysctl: 3000000000 (3.0 GHz)"},
    {"prints 0", "echo 0", 0, Level::Info, "TSC freq from sysctl: 0 (0.0 GHz)"},
    {"missing", nullptr, 0, Level::Warn, "Failed to run sysctl: No such file or directory"},
    {"exit 1", "echo 'unknown oid' >&2; exit 1", 0, Level::Warn, "sysctl machdep.tsc_freq failed (exit 1)"},
    {"killed", "kill -9 $$", 0, Level::Warn, "sysctl machdep.tsc_freq failed (exit -1)"},
    {"not an integer", "echo 2.4e9", 0, Level::Warn,
     "Failed to parse machdep.tsc_freq '2.4e9': invalid digit found in string"},
    {"empty output", "true", 0, Level::Warn,
     "Failed to parse machdep.tsc_freq '': cannot parse integer from empty string"},
    {"not UTF-8", "printf '12\\377'", 0, Level::Warn,
     "Failed to parse machdep.tsc_freq '12\xEF\xBF\xBD': invalid digit found in string"},
    {"arguments as given", "[ \"$1\" = -n ] && [ \"$2\" = machdep.tsc_freq ] && [ $# -eq 2 ] && echo 7", 7,
     Level::Info, "TSC freq from sysctl: 7 (0.0 GHz)"},
};

TEST_F(TscFreqTest, AsksTheProgramAndLogsEveryOutcome) {
  for (const auto& k : kTscCases) {
    SCOPED_TRACE(k.name);
    std::string program = k.script ? fake(k.script) : (dir_.path() / "no-such-sysctl").string();
    // Capturing from the lowest level up means that an extra event of any severity breaks the
    // count below.
    ScopedCapture capture(Level::Trace);
    Config c;
    c.resolve_tsc_freq(program);
    EXPECT_EQ(c.tsc_freq, k.freq);
    auto events = capture.events();
    // Must stop the test on a mismatch, because events[0] is read next.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, k.level);
    EXPECT_EQ(events[0].target, "nivaro_dedezu_dispatcher::config");
    EXPECT_EQ(events[0].message, k.message);
  }
}

// The script leaves a marker file when it runs, so the missing file proves that a frequency
// already set skips the program altogether, not just its answer.
TEST_F(TscFreqTest, ConfiguredFrequencyRunsNothing) {
  auto marker = dir_.path() / "ran";
  std::string program = fake("touch '" + marker.string() + "'; echo 1");
  ScopedCapture capture(Level::Trace);
  Config c;
  c.tsc_freq = 2400000000u;
  c.resolve_tsc_freq(program);
  EXPECT_EQ(c.tsc_freq, 2400000000u);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(TscFreqTest, LooksSysctlUpThroughThePath) {
  fake("echo 1800000000", "sysctl");
  ScopedEnv env;
  const char* path = std::getenv("PATH");
  // The scratch directory goes in front, so the fake is found before a real sysctl. The new value
  // is built completely before set is called, so the pointer from getenv is not read after the
  // environment has changed.
  env.set("PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  Config c;
  c.resolve_tsc_freq();
  EXPECT_EQ(c.tsc_freq, 1800000000u);
}

}  // namespace
}  // namespace config_test
