// The lossy background writer, the daily file sink and the log files it creates.
#include <sys/stat.h>

#include <atomic>
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "internal.hpp"
#include "test_dir.hpp"

namespace nivaro_observability::detail {
namespace {

using namespace std::chrono;
using test::TempDir;

// A sink that holds the writer thread inside write_lines until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts calls of write_lines, not lines: a batch of three adds one.
  int entered = 0;
  std::vector<std::string> lines;

  void wait_entered(int n) {
    std::unique_lock lk(mu);
    // The count is tested under the lock, so a writer that entered before this call is not missed.
    cv.wait(lk, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    // The gate stays open for good, so later batches pass without stopping.
    open = true;
    cv.notify_all();
  }
};

class GateSink final : public LineSink {
 public:
  explicit GateSink(std::shared_ptr<Gate> g) : g_(std::move(g)) {}
  void write_lines(std::span<const std::string> lines) override {
    std::unique_lock lk(g_->mu);
    ++g_->entered;
    g_->cv.notify_all();
    // Waiting gives up the mutex, which lets the test push, check and call release while the
    // writer is held here. Lines are recorded only once the gate opens.
    g_->cv.wait(lk, [&] { return g_->open; });
    g_->lines.insert(g_->lines.end(), lines.begin(), lines.end());
  }

 private:
  std::shared_ptr<Gate> g_;
};

void wait_until_idle(const LossyWriter& w) {
  while (!w.writer_waiting()) std::this_thread::yield();
}

TEST(LossyWriter, FullQueueDropsTheNewLineAndShutdownWritesTheRest) {
  auto gate = std::make_shared<Gate>();
  // The gate is shared because the writer owns the sink, while the test still needs to control it
  // and read its lines.
  LossyWriter w(std::make_unique<GateSink>(gate), 2);
  ASSERT_TRUE(w.try_push("a"));
  gate->wait_entered(1);  // the writer holds "a"; the queue is empty again
  EXPECT_TRUE(w.try_push("b"));
  EXPECT_TRUE(w.try_push("c"));
  // "b" and "c" fill both places, so "d" and "e" are refused and each adds one to the dropped
  // count.
  EXPECT_FALSE(w.try_push("d"));
  EXPECT_FALSE(w.try_push("e"));
  EXPECT_EQ(w.dropped(), 2u);
  gate->release();
  EXPECT_TRUE(w.shutdown(seconds(10)));
  EXPECT_EQ(gate->lines, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(w.try_push("after")) << "a stopped writer takes no lines";
}

TEST(LossyWriter, CapacityZeroHandsOverOnlyToAWaitingWriter) {
  auto gate = std::make_shared<Gate>();
  LossyWriter w(std::make_unique<GateSink>(gate), 0);
  // With no queue, a push succeeds only while the writer waits; pushing before its thread gets
  // there would make the next check depend on timing.
  wait_until_idle(w);
  EXPECT_TRUE(w.try_push("a"));
  EXPECT_FALSE(w.try_push("b")) << "the waiting writer already took a line";
  gate->wait_entered(1);
  EXPECT_FALSE(w.try_push("c")) << "the writer is busy";
  gate->release();
  // Opening the gate doesn't mean the writer has finished "a"; without this wait "d" could be
  // refused as well.
  wait_until_idle(w);
  EXPECT_TRUE(w.try_push("d"));
  EXPECT_TRUE(w.shutdown(seconds(10)));
  EXPECT_EQ(gate->lines, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(w.dropped(), 2u);
}

TEST(LossyWriter, FlushWaitsForAcceptedLines) {
  TempDir dir;
  std::string error;
  const int fd = open_log_file(dir / "f.log", error);
  ASSERT_GE(fd, 0) << error;
  LossyWriter w(std::make_unique<FdSink>(fd, true), 100);
  // Fifty lines fit the capacity of 100 even if the writer has not yet run, so no push may fail.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(w.try_push(fmt::format("line {}\n", i)));
  // The writer is still running when the file is read, so only the flush ensures that all the
  // lines are there.
  w.flush(seconds(10));
  const std::string text = test::read_file(dir / "f.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50);
  EXPECT_TRUE(text.ends_with("line 49\n"));
}

TEST(DailyFileSink, PrunesAtOpenAndAtEachChangeOfDayLeavingOtherFilesAlone) {
  TempDir dir;
  for (int day = 1; day <= 5; ++day) test::touch(dir / fmt::format("2020-01-0{}.log", day));
  test::touch(dir / "notes.log");
  // Starts like a dated log but has another ending, so pruning must leave it.
  test::touch(dir / "2020-01-06.log.gz");

  // One second before midnight on a leap day, so the next file must be 2024-03-01. The sink reads
  // the time through the callback, letting the test move the clock.
  std::atomic<Clock::time_point> now{sys_days{year{2024} / February / 29} + 23h + 59min + 59s};
  std::string error;
  // Five old files and today's make six; keeping three removes January 1 to 3.
  auto sink = DailyFileSink::open(dir.path(), 3, [&] { return now.load(); }, error);
  ASSERT_TRUE(sink) << error;
  EXPECT_EQ(test::list_dir(dir.path()),
            (std::set<std::string>{"2020-01-04.log", "2020-01-05.log", "2024-02-29.log", "notes.log",
                                   "2020-01-06.log.gz"}));

  const std::string before[] = {"late\n"};
  sink->write_lines(before);
  now = now.load() + 1500ms;  // 00:00:00.5 the next day
  const std::string after[] = {"early\n", "later\n"};
  sink->write_lines(after);

  // The March file is a fourth dated log, so 2020-01-04, now the oldest, goes.
  EXPECT_EQ(test::list_dir(dir.path()),
            (std::set<std::string>{"2020-01-05.log", "2024-02-29.log", "2024-03-01.log", "notes.log",
                                   "2020-01-06.log.gz"}));
  EXPECT_EQ(test::read_file(dir / "2024-02-29.log"), "late\n");
  EXPECT_EQ(test::read_file(dir / "2024-03-01.log"), "early\nlater\n");
  EXPECT_EQ(test::read_file(dir / "notes.log"), "old\n");
}

TEST(DailyFileSink, ReopensTodaysFileForAppendingWithoutCountingItTwice) {
  TempDir dir;
  for (const char* name : {"2024-02-27.log", "2024-02-28.log", "2024-02-29.log"}) test::touch(dir / name);
  std::string error;
  // Today's file already exists, so three files against a limit of two cost only 2024-02-27.
  // Counting today's twice would remove 2024-02-28 too.
  auto sink = DailyFileSink::open(dir.path(), 2, [] { return Clock::time_point(sys_days{year{2024} / February / 29}); },
                                  error);
  ASSERT_TRUE(sink) << error;
  const std::string lines[] = {"new\n"};
  sink->write_lines(lines);
  EXPECT_EQ(test::list_dir(dir.path()), (std::set<std::string>{"2024-02-28.log", "2024-02-29.log"}));
  EXPECT_EQ(test::read_file(dir / "2024-02-29.log"), "old\nnew\n");
}

TEST(LogFiles, AreNeverGroupOrWorldWritableWhateverTheUmask) {
  for (const mode_t mask : {0000, 0022, 0077}) {
    TempDir dir;
    // The umask belongs to the whole process, so it is put back before an ASSERT can leave the
    // test.
    const mode_t saved = ::umask(mask);
    std::string error;
    const bool made = create_log_dir(dir / "a/b/c", error);
    const int fd = open_log_file(dir / "a/b/c/x.log", error);
    ::umask(saved);
    ASSERT_TRUE(made) << error;
    ASSERT_GE(fd, 0) << error;
    ::close(fd);
    // Parents created on the way are checked too. Mask 0022 leaves 0750 unchanged, while 0077 cuts
    // it to 0700 and the file's 0640 to 0600.
    for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(test::mode_of(dir / sub), 0750u & ~mask) << sub;
    EXPECT_EQ(test::mode_of(dir / "a/b/c/x.log"), 0640u & ~mask);
  }
}

TEST(LogFiles, ReportWhyADirectoryCannotBeMade) {
  TempDir dir;
  // A regular file where a parent directory is needed makes the creation fail.
  test::touch(dir / "plain");
  std::string error;
  EXPECT_FALSE(create_log_dir(dir / "plain/sub", error));
  EXPECT_NE(error.find("plain"), std::string::npos) << error;
  EXPECT_TRUE(create_log_dir(dir.path(), error)) << "an existing directory is fine";
  EXPECT_TRUE(create_log_dir(dir.path() + "/", error));
}

}  // namespace
}  // namespace nivaro_observability::detail
