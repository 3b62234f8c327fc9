// The program entry as an operator sees it: exit status and the lines it logs, for a process
// started with a chosen environment and working directory.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/env.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

// The variables every case starts from: a complete, valid configuration.
std::map<std::string, std::string> base_env(const fs::path& dir) {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"LOG_FORMAT", "compact"},
      {"LOG_DIR", (dir / "log").string()},
      {"TSC_FREQ", "2400000000"},
      {"DATABASE_URL", "postgres://u:secret@127.0.0.1:1/x"},
      {"SECURITY_DATABASE_URL", "postgres://u:secret@127.0.0.1:1/y"},
      {"CLUSTER_NODE_QUANTITY", "3"},
      {"CLUSTER_NODE_BASE", "1"},
      {"INFLUX_USER", "i"},
      {"INFLUX_PASSWORD", "p"},
      {"CLUSTER_MANAGEMENT_IP", "127.0.0.1"},
  };
  for (const char* pair : {"AMQP_MGMT_DISPATCHER", "AMQP_MGMT2VI", "AMQP_MGMT2STORAGE", "AMQP_MGMT2NET",
                           "AMQP_MGMT2EDGE", "AMQP_MGMT2IMGDISTR"}) {
    env[std::string(pair) + "_USER"] = "user";
    env[std::string(pair) + "_PASS"] = "pass";
  }
  return env;
}

nivaro_test::ProcessOutcome run_dispatcher(const fs::path& cwd, const std::map<std::string, std::string>& env) {
  return nivaro_test::run_process(NIVARO_DISPATCHER_BINARY, cwd, env);
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / nivaro_test::unique_name("entry");
    fs::create_directories(dir_ / "work");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> set;  // value "<unset>" removes the variable
  std::string dotenv;                                     // written to the working directory when not empty
  int status;
  std::vector<std::string> lines;                         // each must appear in the output
  std::vector<std::string> absent;                        // none may appear
};

const Case kCases[] = {
    {"valid configuration goes on to the database and stops at the first failing step",
     {},
     "",
     1,
     {"Starting Nivaro Cluster Dispatcher", "Loading configuration", "Cluster ID: 127, Nodes: 3",
      "Connecting to PostgreSQL (max_connections: 20, min_connections: 5)",
      "fatal: Database error: PostgreSQL connection failed: "},
     {"secret", "Security PostgreSQL"}},
    {"missing required variable is one fatal line",
     {{"DATABASE_URL", "<unset>"}},
     "",
     1,
     {"fatal: Config error: Failed to load config: Missing env var: Missing env var DATABASE_URL"},
     {"Cluster ID"}},
    {"failed check names the check",
     {{"CLUSTER_NODE_QUANTITY", "0"}},
     "",
     1,
     {"fatal: Config error: Config validation failed: CLUSTER_NODE_QUANTITY must be greater than 0"},
     {}},
    {".env supplies what the environment lacks, up to its first bad line",
     {{"DATABASE_URL", "<unset>"}, {"CLUSTER_ID", "<unset>"}},
     "DATABASE_URL=postgres://u:p@127.0.0.1:1/x\nCLUSTER_ID=42\nthis line is not an assignment\nCLUSTER_NODE_QUANTITY=9\n",
     1,
     {"Cluster ID: 42, Nodes: 3"},
     {"Nodes: 9"}},
    {"the environment wins over .env",
     {{"CLUSTER_ID", "7"}},
     "CLUSTER_ID=8\n",
     1,
     {"Cluster ID: 7, Nodes: 3"},
     {}},
    {"logger settings come from .env too",
     {{"LOG_FORMAT", "<unset>"}},
     "LOG_FORMAT=compact\n",
     1,
     {"Starting Nivaro Cluster Dispatcher"},
     {}},
};

TEST_F(EntryTest, ExitStatusAndLogLines) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto env = base_env(dir_);
    for (const auto& [k, v] : c.set) {
      if (v == "<unset>")
        env.erase(k);
      else
        env[k] = v;
    }
    fs::remove(dir_ / "work" / ".env");
    if (!c.dotenv.empty()) std::ofstream(dir_ / "work" / ".env") << c.dotenv;
    auto run = run_dispatcher(dir_ / "work", env);
    EXPECT_EQ(run.status, c.status) << run.output;
    for (const auto& line : c.lines) EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    for (const auto& text : c.absent) EXPECT_EQ(run.output.find(text), std::string::npos) << text << "\n" << run.output;
  }
}

TEST_F(EntryTest, FatalLineReachesTheLogFile) {
  auto env = base_env(dir_);
  env.erase("DATABASE_URL");
  auto run = run_dispatcher(dir_ / "work", env);
  ASSERT_EQ(run.status, 1) << run.output;
  std::ifstream in(dir_ / "log" / "nivaro-center-dispatcher.log");
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_NE(file.str().find("fatal: Config error: Failed to load config"), std::string::npos) << file.str();
}

// With JSON lines the log goes to daily files only; the reason for stopping still reaches the
// person who started the binary, once, on stderr.
TEST_F(EntryTest, JsonLogsStillShowTheFatalLineOnStderr) {
  auto env = base_env(dir_);
  env.erase("LOG_FORMAT");
  env.erase("DATABASE_URL");
  auto run = run_dispatcher(dir_ / "work", env);
  ASSERT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("fatal: Config error: Failed to load config: Missing env var: Missing env var DATABASE_URL\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("\"level\""), std::string::npos) << "no JSON line on the console: " << run.output;
  bool in_file = false;
  for (const auto& entry : fs::directory_iterator(dir_ / "log")) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    in_file = in_file || text.str().find("fatal: Config error") != std::string::npos;
  }
  EXPECT_TRUE(in_file);
}

}  // namespace
