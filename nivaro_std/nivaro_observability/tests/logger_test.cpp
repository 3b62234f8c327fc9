// The process-wide logger end to end. init_observability installs process-wide state once, so
// each set-up runs in a forked child whose outputs and files the parent then inspects.
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "internal.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_observability/observability.hpp"
#include "nivaro_observability/testing.hpp"
#include "test_dir.hpp"

namespace nivaro_observability {
namespace {

using nlohmann::json;
using test::TempDir;

// Passed to each init_observability call here. The compact and terminal tests expect a file named
// obs-test-svc.log, so that literal must change together with this one.
constexpr const char* kService = "obs-test-svc";

// What the parent knows about a finished child: the raw wait status and the full text of its two
// outputs. The status has to go through the W macros, since an exit code and a signal number share
// the same int.
struct ChildRun {
  int status = 0;
  std::string out;
  std::string err;

  // The exit code means something only when the child exited by itself, hence the WIFEXITED test
  // first. The child exits with 0 whenever its body returns, so checks on the logged output belong
  // in the parent.
  bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  bool aborted() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }
};

using Env = std::vector<std::pair<const char*, std::string>>;

// Runs `body` in a child with only the given logging variables set; stdout and stderr go to
// files (or stdout to `stdout_fd` when given).
ChildRun run_child(const Env& env, const std::function<void()>& body, int stdout_fd = -1) {
  // The output files get a directory of their own, so tests that compare the full listing of their
  // log directory see only what the logger put there.
  TempDir io;
  const std::string out_path = io / "out", err_path = io / "err";
  // Text still buffered at the fork would be copied into the child and flushed into its output
  // file, which would break checks such as `run.out` being empty.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Clears what the caller's shell may have set, so a case depends only on `env`. The changes
    // happen after the fork and leave the parent's environment as it was.
    for (const char* name : {"LOG_FORMAT", "LOG_BUFFER_LINES", "LOG_DIR", "LOG_MAX_FILES", "SPDLOG_LEVEL", "NO_COLOR"})
      ::unsetenv(name);
    for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
    const int out = stdout_fd >= 0 ? stdout_fd : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::umask(022);
    // A guard made in the body is local to it, so it is destroyed, and its queue drained, before
    // this call returns. The umask of 022 set above keeps the file modes checked later independent
    // of the caller's.
    body();
    // _exit flushes no stdio buffers, so stdout is flushed by hand. It also skips destructors and
    // exit handlers, which leaves `io`, the caller's objects and the rest of the test program to
    // the parent alone.
    std::fflush(stdout);
    ::_exit(0);
  }
  // Waiting first means the files are complete when they are read, and both are read before `io`
  // goes out of scope.
  ChildRun run;
  ::waitpid(pid, &run.status, 0);
  run.out = test::read_file(out_path);
  run.err = test::read_file(err_path);
  return run;
}

// Splits at newlines without inventing an empty last line: "a\nb\n" gives two lines, "a\n\nb"
// gives three with an empty one in the middle, and empty text gives none. The line counts in the
// tests rest on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Without a closing newline `end` is npos, and substr cuts the huge length down to the rest of
    // the text, so an unfinished last line is kept.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The one date-named file of a directory (today's, whichever day the child saw).
std::string daily_file(const std::string& dir) {
  // If several names match, the last one listed wins. The pruning test relies on that: the names
  // come in ascending order, so today's file follows the ones from 2020.
  std::string found;
  for (const auto& name : test::list_dir(dir))
    if (detail::is_daily_file_name(name)) found = name;
  return found.empty() ? std::string() : dir + "/" + found;
}

// Takes ordered_json because plain nlohmann::json sorts its keys, which would hide the order in
// which the formatter wrote them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Only LOG_DIR is set, so format, filter and buffer size all take their defaults. Nothing in the
// body flushes; the complete file depends on the guard's destructor.
TEST(Observability, JsonByDefaultWritesDailyFileOnlyAndGuardDrainsIt) {
  TempDir tmp;
  // None of the three levels exists yet, so set-up has to create them all. The mode is checked on
  // the outermost and the innermost one.
  const std::string dir = tmp / "var/log/svc";
  const auto run = run_child({{"LOG_DIR", dir}}, [] {
    auto guard = init_observability(kService);
    // The extra parentheses around the field list keep its commas from splitting it into several
    // macro arguments.
    NLOG_WITH(Level::Info, "app::db", ({{"db_error", std::string("lost")}, {"attempt", std::int64_t{3}}}),
              "query failed: {}", "select");
    NLOG_DEBUG("app::db", "hidden by the default filter");
    for (int i = 0; i < 2000; ++i) NLOG_INFO("app::bulk", "line {}", i);
    // Goes through spdlog's own default logger, not the NLOG macros. It must still land in the
    // same file, marked with the target "spdlog".
    spdlog::info("from a library");
  });
  ASSERT_TRUE(run.exited_ok());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  const std::string file = daily_file(dir);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(test::mode_of(file), 0640u);
  EXPECT_EQ(test::mode_of(dir), 0750u);
  EXPECT_EQ(test::mode_of(tmp / "var"), 0750u);

  const auto lines = lines_of(test::read_file(file));
  // One event with fields, 2000 from the loop and one through spdlog make 2002; the debug event is
  // missing from the count.
  ASSERT_EQ(lines.size(), 2002u) << "every queued line written, none below info";
  const auto first = nlohmann::ordered_json::parse(lines[0]);
  // The event's own fields sit between message and target, in the order they were given.
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"timestamp", "level", "message", "db_error", "attempt",
                                                      "target", "filename", "line_number", "threadId"}));
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["message"], "query failed: select");
  EXPECT_EQ(first["db_error"], "lost");
  EXPECT_EQ(first["attempt"], 3);
  EXPECT_EQ(first["target"], "app::db");
  EXPECT_TRUE(first["filename"].get<std::string>().ends_with("logger_test.cpp"));
  EXPECT_TRUE(first["threadId"].is_string());
  // Only the length is checked, as the time differs on each run.
  EXPECT_EQ(first["timestamp"].get<std::string>().size(), 27u);
  EXPECT_EQ(json::parse(lines[2000])["message"], "line 1999");
  const auto bridged = json::parse(lines.back());
  EXPECT_EQ(bridged["message"], "from a library");
  EXPECT_EQ(bridged["target"], "spdlog");
}

TEST(Observability, JsonWritesTheEventSpanBetweenLineNumberAndThreadId) {
  TempDir dir;
  const auto run = run_child({{"LOG_DIR", dir.path()}}, [] {
    auto guard = init_observability(kService);
    NLOG_INFO("app", "no span");
    const Span request("request", {{"method", std::string("vm-list")}, {"uid", std::int64_t{7}}});
    // Entered only after the first event, which therefore has no span. It stays entered until the
    // body ends, around the inner block.
    SpanGuard in_request(request);
    {
      // The Span is a temporary that dies with this statement, yet later events show its fields,
      // so what the guard enters has to stay alive without it. The quotes in the value test JSON
      // escaping.
      SpanGuard in_callback(Span("callback", {{"reply_to", std::string("amq.gen-\"x\"")}}));
      NLOG_WITH(Level::Warn, "app", ({{"rows", std::int64_t{2}}}), "innermost");
      // A span given explicitly replaces the innermost one for this event only; the next line is
      // back under "callback".
      NLOG_INFO_IN(Span::root("other", {{"n", 1.5}}), "app", "explicit");
      spdlog::warn("library inside a span");
    }
    NLOG_INFO("app", "outer again");
  });
  ASSERT_TRUE(run.exited_ok());
  const auto lines = lines_of(test::read_file(daily_file(dir.path())));
  // A line carries its own span and not the ones around it: "innermost" shows reply_to from
  // "callback" but neither method nor uid from the enclosing "request".
  const struct {
    const char* message;
    const char* field;            // the event's own field, if any
    bool located;                 // the library's record has no source location
    nlohmann::ordered_json span;  // null: no span member
  } cases[] = {
      {"no span", nullptr, true, nullptr},
      {"innermost", "rows", true, {{"reply_to", "amq.gen-\"x\""}, {"name", "callback"}}},
      {"explicit", nullptr, true, {{"n", 1.5}, {"name", "other"}}},
      {"library inside a span", nullptr, false, {{"reply_to", "amq.gen-\"x\""}, {"name", "callback"}}},
      {"outer again", nullptr, true, {{"method", "vm-list"}, {"uid", 7}, {"name", "request"}}},
  };
  ASSERT_EQ(lines.size(), std::size(cases)) << run.err;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& c = cases[i];
    const auto j = nlohmann::ordered_json::parse(lines[i]);
    EXPECT_EQ(j["message"], c.message);
    // Builds the key list in writing order. For "innermost" it becomes timestamp, level, message,
    // rows, target, filename, line_number, span, threadId.
    std::vector<std::string> expected{"timestamp", "level", "message"};
    if (c.field) expected.push_back(c.field);
    expected.push_back("target");
    if (c.located) expected.insert(expected.end(), {"filename", "line_number"});
    if (!c.span.is_null()) expected.push_back("span");
    expected.push_back("threadId");
    EXPECT_EQ(keys_of(j), expected) << c.message;
    // `j` is const, and operator[] on a const json must not be used with a key that is absent, so
    // the span checks are skipped here.
    if (c.span.is_null()) continue;
    EXPECT_EQ(j["span"], c.span) << c.message;
    EXPECT_EQ(keys_of(j["span"]), keys_of(c.span)) << c.message << ": fields first, then the name";
  }
}

// A span can gain fields after events have already been logged under it. Each line must show the
// fields of its own moment, although lines are written through a queue and the span may have
// changed by then.
TEST(Observability, JsonLinesCarryTheFieldsRecordedOnTheirSpanUpToTheirMoment) {
  TempDir dir;
  const auto run = run_child({{"LOG_DIR", dir.path()}}, [] {
    auto guard = init_observability(kService);
    const Span request = Span::root("request", {{"rpc_id", std::string("r1")}, {"sync", true},
                                                {"vhost", std::string("mgmt_vhost")}, {"remote", std::string("h")}});
    SpanGuard in_request(request);
    NLOG_INFO("app", "received");
    // record works on a const Span because it changes the data shared by the span's copies, not
    // this handle.
    request.record("method", std::string("vm-list"));
    NLOG_INFO("app", "method known");
    request.record("uid", std::int64_t{7});
    // Joined at once, so the event's place among the four lines is fixed and uid is already
    // recorded when it is logged.
    std::thread([&request] {
      // Entered spans belong to one thread, so the new thread sees "request" only because the
      // scope enters it there.
      SpanTaskScope job(request);
      NLOG_INFO("app", "on a pool thread");
    }).join();
    request.record("sync", false);
    NLOG_INFO("app", "sync changed");
  });
  ASSERT_TRUE(run.exited_ok());
  const auto lines = lines_of(test::read_file(daily_file(dir.path())));
  // Each expected set is the one before plus a single change, so a field lost or added too early
  // shows up in the line concerned.
  const nlohmann::ordered_json received = {{"rpc_id", "r1"}, {"sync", true}, {"vhost", "mgmt_vhost"}, {"remote", "h"}};
  auto with_method = received;
  with_method["method"] = "vm-list";
  auto with_uid = with_method;
  with_uid["uid"] = 7;
  auto sync_changed = with_uid;
  // Assigning to an existing key keeps its position in ordered_json, which matches the rule for
  // recording a field again: sync stays second.
  sync_changed["sync"] = false;
  const struct {
    const char* message;
    nlohmann::ordered_json fields;
  } cases[] = {
      {"received", received},
      {"method known", with_method},
      {"on a pool thread", with_uid},
      {"sync changed", sync_changed},
  };
  ASSERT_EQ(lines.size(), std::size(cases)) << run.err;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& c = cases[i];
    const auto j = nlohmann::ordered_json::parse(lines[i]);
    EXPECT_EQ(j["message"], c.message);
    auto span = c.fields;
    // Added last because the formatter writes the name after the fields.
    span["name"] = "request";
    EXPECT_EQ(j["span"], span) << c.message;
    EXPECT_EQ(keys_of(j["span"]), keys_of(span)) << c.message << ": in the order the fields first came";
  }
}

TEST(Observability, JsonStartUpPrunesOldDateFilesDownToTheLimit) {
  // Today's file counts towards the limit, so a limit of 3 keeps two old files. Unset, "0" and
  // "word" all mean 14 and keep 13; 20 is more than the 15 files present, so all 14 old ones stay.
  const struct {
    const char* max_files;  // nullptr: unset
    std::size_t kept_old;   // of 2020-01-01 … 2020-01-14, the newest kept beside today's
  } cases[] = {{nullptr, 13}, {"0", 13}, {"word", 13}, {"3", 2}, {"20", 14}};
  for (const auto& c : cases) {
    TempDir dir;
    std::set<std::string> old;
    for (int day = 1; day <= 14; ++day) {
      old.insert(fmt::format("2020-01-{:02}.log", day));
      test::touch(dir / fmt::format("2020-01-{:02}.log", day));
    }
    // Not a date name, so it must neither be removed nor use up a place in the limit.
    test::touch(dir / "notes.log");
    Env env{{"LOG_DIR", dir.path()}};
    if (c.max_files) env.emplace_back("LOG_MAX_FILES", c.max_files);
    const auto run = run_child(env, [] {
      auto guard = init_observability(kService);
      NLOG_INFO("app", "started");
    });
    ASSERT_TRUE(run.exited_ok());

    // Zero-padded dates sort as text in date order, so the last `kept_old` entries of the set are
    // the newest: with 2 these are 2020-01-13 and 2020-01-14.
    std::set<std::string> expected(std::prev(old.end(), static_cast<long>(c.kept_old)), old.end());
    expected.insert("notes.log");
    // The extra 1 drops the slash that daily_file puts between directory and name.
    const std::string today = daily_file(dir.path()).substr(dir.path().size() + 1);
    ASSERT_FALSE(today.starts_with("2020")) << "today's file was opened";
    expected.insert(today);
    EXPECT_EQ(test::list_dir(dir.path()), expected) << "LOG_MAX_FILES=" << (c.max_files ? c.max_files : "<unset>");
  }
}

TEST(Observability, JsonFallsBackToStderrWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  // A regular file stands where a directory is needed, so making plain/logs fails for any user,
  // root included. Removing permissions would not stop root.
  test::touch(tmp / "plain");
  const auto run = run_child({{"LOG_DIR", tmp / "plain/logs"}}, [] {
    auto guard = init_observability(kService);
    NLOG_INFO("app", "after fallback");
  });
  ASSERT_TRUE(run.exited_ok());
  EXPECT_EQ(run.out, "");
  const auto lines = lines_of(run.err);
  // The notice about the fallback comes first, then the event itself; both are JSON lines, as the
  // chosen format does not change with the destination.
  ASSERT_EQ(lines.size(), 2u) << run.err;
  const auto first = json::parse(lines[0]);
  EXPECT_EQ(first["level"], "ERROR");
  EXPECT_EQ(first["message"], "file logging unavailable; falling back to stderr");
  EXPECT_EQ(first["target"], "nivaro_observability");
  EXPECT_NE(first["error"].get<std::string>().find("plain"), std::string::npos);
  EXPECT_EQ(json::parse(lines[1])["message"], "after fallback");
  // The failed attempt leaves nothing behind in the directory.
  EXPECT_EQ(test::list_dir(tmp.path()), (std::set<std::string>{"plain"}));
}

// The console formats already write to stdout, so losing the file is a WARN there and stderr stays
// empty. The JSON format reports the same failure as an ERROR on stderr.
TEST(Observability, ConsoleFormatsWithoutALogDirWarnOnStdoutOnly) {
  for (const char* format : {"pretty", "compact"}) {
    TempDir tmp;
    test::touch(tmp / "plain");
    const auto run = run_child({{"LOG_FORMAT", format}, {"LOG_DIR", tmp / "plain/logs"}}, [] {
      auto guard = init_observability(kService);
      NLOG_INFO("app", "still on the console");
    });
    ASSERT_TRUE(run.exited_ok());
    EXPECT_NE(run.out.find("WARN nivaro_observability: "
                           "file logging unavailable; console (stdout) only — set LOG_DIR to enable"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("still on the console"), std::string::npos);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(test::list_dir(tmp.path()), (std::set<std::string>{"plain"}));
  }
}

TEST(Observability, CompactWritesServiceFileAndPlainStdoutWhateverNoColorSays) {
  // The empty string means that NO_COLOR is left unset; it is not passed on to the child.
  for (const char* no_color : {"", "1"}) {
    TempDir dir;
    // With a limit of 1, date-based pruning would have to remove this old file, so its survival
    // shows that the compact format does none.
    test::touch(dir / "2020-01-01.log");
    Env env{{"LOG_FORMAT", "compact"}, {"LOG_DIR", dir.path()}, {"LOG_MAX_FILES", "1"}};
    if (*no_color) env.emplace_back("NO_COLOR", no_color);
    const auto run = run_child(env, [] {
      auto guard = init_observability(kService);
      NLOG_WITH(Level::Warn, "app", ({{"vm_id", std::int64_t{42}}}), "disk slow");
    });
    ASSERT_TRUE(run.exited_ok());
    EXPECT_EQ(test::list_dir(dir.path()), (std::set<std::string>{"2020-01-01.log", "obs-test-svc.log"}))
        << "no daily file, no pruning";
    const std::string file = test::read_file(dir / "obs-test-svc.log");
    // Stdout is a file here, not a terminal, so both outputs get the same bytes, without colour
    // codes.
    EXPECT_EQ(file, run.out);
    // Only the end is compared because the line starts with a time that changes on each run.
    EXPECT_TRUE(run.out.ends_with(" WARN app: disk slow vm_id=42\n")) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(test::mode_of(dir / "obs-test-svc.log"), 0640u);
  }
}

TEST(Observability, ConsoleIsColouredOnATerminalEvenWithNoColor) {
  // A pseudo-terminal gives the child a stdout for which isatty is true; the file that run_child
  // normally uses could never trigger colour.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  TempDir dir;
  // The child writes one line, which the terminal holds until it is read; reading it only once the
  // child has ended keeps this process single-threaded when it forks (ThreadSanitizer lets no
  // child of a multi-threaded fork start the writer thread).
  const auto run = run_child({{"LOG_FORMAT", "compact"}, {"LOG_DIR", dir.path()}, {"NO_COLOR", "1"}}, [] {
    auto guard = init_observability(kService);
    NLOG_INFO("app", "on a terminal");
  }, slave);
  ::close(slave);
  // The parent's copy of the slave is closed first. With the child gone too, nobody holds that
  // side open, so read fails once the held text is used up; otherwise it would block for ever.
  std::string tty;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(master, buf, sizeof buf)) > 0) tty.append(buf, static_cast<std::size_t>(n));  // EIO ends it
  ::close(master);
  ASSERT_TRUE(run.exited_ok());
  // Green and reset enclose just the level, padded to five characters. NO_COLOR was set in this
  // child and changes nothing.
  EXPECT_NE(tty.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << tty;
  EXPECT_EQ(test::read_file(dir / "obs-test-svc.log").find('\x1b'), std::string::npos) << "files never coloured";
}

// The bare "warn" applies to every target without a directive of its own. app::db::pool lies below
// app::db and may log at debug, while app::dbx merely starts with the same letters. Two of the
// four events remain.
TEST(Observability, FilterComesFromSpdlogLevel) {
  TempDir dir;
  const auto run = run_child({{"LOG_FORMAT", "compact"}, {"LOG_DIR", dir.path()},
                              {"SPDLOG_LEVEL", "warn,app::db=debug"}},
                             [] {
                               auto guard = init_observability(kService);
                               NLOG_DEBUG("app::db::pool", "shown: db at debug");
                               NLOG_DEBUG("app::dbx", "hidden: other module");
                               NLOG_INFO("app", "hidden: below warn");
                               NLOG_WARN("app", "shown: warn");
                             });
  ASSERT_TRUE(run.exited_ok());
  EXPECT_EQ(run.out.find("hidden"), std::string::npos) << run.out;
  EXPECT_EQ(lines_of(run.out).size(), 2u) << run.out;
}

// Stands in for a handler installed before the library's. Exit code 3 and the text on stderr prove
// that it ran; write and _exit avoid stdio and exit handlers in a process that is already failing.
[[noreturn]] void previous_terminate() {
  // An array rather than a pointer, so that sizeof yields the length; the 1 taken off is the
  // closing zero byte.
  const char text[] = "previous terminate handler ran\n";
  (void)!::write(STDERR_FILENO, text, sizeof text - 1);
  ::_exit(3);
}

TEST(Observability, UncaughtExceptionsAndFatalFaultsAreLoggedBeforeThePreviousHook) {
  // The exceptions are thrown in a thread because one that leaves a thread's function goes
  // straight to std::terminate. Thrown in the body itself, it could be caught by the handler that
  // GoogleTest puts around each test.
  const struct {
    const char* name;
    std::function<void()> fault;
    std::string message;
    // Also selects the expected ending: fatal_fault knows its call site and aborts, while an
    // exception carries no location and ends in the previous handler.
    bool has_location;
  } cases[] = {
      {"exception", [] { std::thread([] { throw std::runtime_error("boom"); }).join(); }, "panic: boom", false},
      {"owned string", [] { std::thread([] { throw std::string("owned text"); }).join(); }, "panic: owned text", false},
      {"other payload", [] { std::thread([] { throw 42; }).join(); }, "panic: <non-string panic payload>", false},
      {"fatal fault", [] { fatal_fault("Config not initialized"); }, "panic: Config not initialized", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto run = run_child({{"LOG_DIR", dir.path()}}, [&] {
      // Has to come before set-up, which takes over whatever handler it finds as the previous one.
      std::set_terminate(&previous_terminate);
      auto guard = init_observability(kService);
      // The guard's destructor does not run when the process dies, so this queued line reaches the
      // file only if the fault path writes out the queue as well.
      NLOG_INFO("app", "before the fault");
      c.fault();
    });
    const auto lines = lines_of(test::read_file(daily_file(dir.path())));
    ASSERT_EQ(lines.size(), 2u) << c.name;
    const auto event = json::parse(lines[1]);
    EXPECT_EQ(event["level"], "ERROR") << c.name;
    EXPECT_EQ(event["target"], "panic") << c.name;
    EXPECT_EQ(event["message"], c.message) << c.name;
    // fatal_fault ends the child by SIGABRT, not with exit code 3, and puts its message on stderr
    // as well as in the log.
    if (c.has_location) {
      EXPECT_TRUE(run.aborted()) << c.name;
      EXPECT_NE(event["location"].get<std::string>().find("logger_test.cpp:"), std::string::npos) << c.name;
      EXPECT_NE(run.err.find("Config not initialized"), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) << c.name;
      // The exact match also shows that the logged event went to the file alone.
      EXPECT_EQ(run.err, "previous terminate handler ran\n") << c.name;
    }
  }
}

// Both the fallback notice and the panic event are ERROR events, and "off" suppresses even those.
// Stderr is therefore left with nothing but the text of the previous handler.
TEST(Observability, FilterOffHidesFallbackAndFaultEventsButThePreviousHookStillRuns) {
  TempDir tmp;
  test::touch(tmp / "plain");
  const auto run = run_child({{"LOG_DIR", tmp / "plain/logs"}, {"SPDLOG_LEVEL", "off"}}, [] {
    std::set_terminate(&previous_terminate);
    auto guard = init_observability(kService);
    std::thread([] { throw std::runtime_error("boom"); }).join();
  });
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3);
  EXPECT_EQ(run.err, "previous terminate handler ran\n");
}

TEST(Observability, BeforeSetUpEventsGoToStderrFromInfo) {
  // No set-up is done here, and with no variables passed the default level of info decides what is
  // shown.
  const auto run = run_child({}, [] {
    NLOG_INFO("app", "early line");
    NLOG_DEBUG("app", "early detail");
  });
  ASSERT_TRUE(run.exited_ok());
  EXPECT_TRUE(run.err.ends_with("  INFO app: early line\n")) << run.err;
  EXPECT_EQ(run.err.find("early detail"), std::string::npos);
}

TEST(ScopedCapture, RecordsEventsOfItsLevelWhateverTheFilter) {
  // This test runs in the test process itself, where set-up is not called, so the starting point
  // is the default filter. The same check after the block shows that the capture's end restores
  // it.
  EXPECT_FALSE(enabled(Level::Debug, "mod"));
  {
    testing::ScopedCapture capture(Level::Debug);
    EXPECT_TRUE(enabled(Level::Debug, "mod"));
    // The capture replaces the filter with its own level rather than opening it fully, so anything
    // finer than debug is still dropped.
    EXPECT_FALSE(enabled(Level::Trace, "mod"));
    NLOG_DEBUG("mod", "detail {}", 1);
    NLOG_TRACE("mod", "too fine");
    NLOG_WITH(Level::Error, "mod::db", ({{"db_error", std::string("gone")}}), "database error masked");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "detail 1");
    EXPECT_EQ(events[0].level, Level::Debug);
    const auto masked = capture.with_message("database error masked");
    ASSERT_EQ(masked.size(), 1u);
    EXPECT_EQ(masked[0].target, "mod::db");
    ASSERT_EQ(masked[0].fields.size(), 1u);
    EXPECT_EQ(masked[0].fields[0].name, "db_error");
    EXPECT_EQ(std::get<std::string>(masked[0].fields[0].value), "gone");
    // Empties the record while the capture goes on, so one capture can serve several stages of a
    // test.
    capture.clear();
    EXPECT_TRUE(capture.events().empty());
  }
  EXPECT_FALSE(enabled(Level::Debug, "mod"));
}

}  // namespace
}  // namespace nivaro_observability
