// Log files, the daily file sink and the lossy background writer.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal.hpp"

namespace nivaro_observability::detail {
namespace {

// Carries finished log lines from the threads that log to a file descriptor. LossyWriter queues
// lines under a mutex and a detached thread takes the whole queue as one batch, which it hands to
// a LineSink with the mutex released, so slow output never holds the lock. When the queue is full,
// lines are refused and counted instead of making the caller wait. DailyFileSink picks the file by
// the UTC day at the time of writing, and at a day change prunes old files before opening the new
// one. Problems met while running go to stderr, not back into the log.
std::string errno_text(int err) { return std::strerror(err); }

// Loops because write may take just part of the bytes: if 60 of 100 go out, the next call starts
// at byte 60.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a line that cannot be written is dropped
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writer_diagnostic(std::string_view text) {
  const std::string line = fmt::format("log writer: {}\n", text);
  write_all(STDERR_FILENO, line);
}

// Creation time where the file system records it, else the modification time.
std::int64_t creation_ns(const std::string& path) {
  struct statx stx {};
  // A failed lookup gives 0, which sorts as the oldest, so such a file is the first to be pruned.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) return 0;
  const auto& ts = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Makes each missing parent in turn, as mkdir creates one level: "/var/log/x" tries "/var",
// "/var/log", then "/var/log/x". An empty dir means the working directory and needs nothing.
bool create_log_dir(const std::string& dir, std::string& error) {
  if (dir.empty()) return true;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    // Skips the root and the empty step of a doubled slash: "a//b" gives "a", "a/" (skipped) and
    // "a//b".
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), kLogDirMode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // An existing directory is fine; an existing file of that name is reported as ENOTDIR, since
    // "file exists" would mislead.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    error = fmt::format("cannot create log directory {}: {}", prefix,
                        errno_text(err == EEXIST ? ENOTDIR : err));
    return false;
  }
  return true;
}

int open_log_file(const std::string& path, std::string& error) {
  // O_APPEND continues a file left by an earlier run instead of overwriting it; O_CLOEXEC keeps
  // the descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) error = fmt::format("cannot open log file {}: {}", path, errno_text(errno));
  return fd;
}

void prune_daily_files(const std::string& dir, std::uint64_t max_files, std::string_view keep_name) {
  const std::string where = dir.empty() ? "." : dir;
  DIR* d = ::opendir(where.c_str());
  if (d == nullptr) {
    writer_diagnostic(fmt::format("cannot read {} to prune old files: {}", where, errno_text(errno)));
    return;
  }
  struct Candidate {
    std::int64_t created;
    std::string name;
  };
  std::vector<Candidate> files;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The file about to be opened is not a candidate, and names that are not daily logs are never
    // touched.
    if (name == keep_name || !is_daily_file_name(name)) continue;
    const std::string path = join_path(dir, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({creation_ns(path), std::string(name)});
  }
  ::closedir(d);
  // One place is reserved for keep_name. With max_files 3 and five other files, two stay and the
  // three oldest go; 0 acts like 1 and deletes all the others.
  const std::uint64_t keep_others = max_files == 0 ? 0 : max_files - 1;
  if (files.size() <= keep_others) return;
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    return a.created != b.created ? a.created < b.created : a.name < b.name;
  });
  const std::size_t excess = files.size() - keep_others;
  for (std::size_t i = 0; i < excess; ++i) {
    const std::string path = join_path(dir, files[i].name);
    if (::unlink(path.c_str()) != 0)
      writer_diagnostic(fmt::format("cannot delete old log file {}: {}", path, errno_text(errno)));
  }
}

// ---- sinks ------------------------------------------------------------------------------------

FdSink::~FdSink() {
  // A borrowed descriptor is left open for its owner.
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void FdSink::write_lines(std::span<const std::string> lines) {
  std::string buf;
  for (const auto& l : lines) buf.append(l);
  write_all(fd_, buf);
}

std::unique_ptr<DailyFileSink> DailyFileSink::open(std::string dir, std::uint64_t max_files, Now now,
                                                   std::string& error) {
  std::unique_ptr<DailyFileSink> sink(new DailyFileSink(std::move(dir), max_files, std::move(now)));
  // The first file is opened here, so a bad path fails at start with an error text instead of at
  // the first line.
  if (!sink->roll(sink->now_(), &error)) return nullptr;
  return sink;
}

DailyFileSink::~DailyFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool DailyFileSink::roll(Clock::time_point at, std::string* error) {
  const auto day = std::chrono::floor<std::chrono::days>(at);
  // Moved on before the open is tried, so after a failure the next attempt comes at the following
  // UTC midnight, not with every line.
  next_change_ = day + std::chrono::days(1);
  const std::string name = daily_file_name(at);
  prune_daily_files(dir_, max_files_, name);
  std::string open_error;
  const int fd = open_log_file(join_path(dir_, name), open_error);
  if (fd < 0) {
    // Keep writing to the old file rather than losing the lines.
    if (error != nullptr) *error = open_error;
    else writer_diagnostic(open_error);
    return false;
  }
  // The old descriptor is closed once its replacement is open, so fd_ stays usable throughout.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}

void DailyFileSink::write_lines(std::span<const std::string> lines) {
  std::string buf;
  for (const auto& l : lines) {
    // The clock is read per line, so a batch that spans midnight is split: lines gathered so far
    // go to the old file before roll switches.
    const auto at = now_();
    if (at >= next_change_) {
      write_all(fd_, buf);
      buf.clear();
      roll(at, nullptr);
    }
    buf.append(l);
  }
  if (fd_ >= 0) write_all(fd_, buf);
}

// ---- the background writer --------------------------------------------------------------------

struct LossyWriter::Shared {
  std::unique_ptr<LineSink> sink;
  std::uint64_t capacity;
  // Guards the queue, flags and counters. The sink is used outside it, by the writer thread alone.
  mutable std::mutex mu;
  std::condition_variable line_ready;
  std::condition_variable progress;
  std::vector<std::string> queue;
  bool waiting = false;
  bool stop = false;
  bool stopped = false;
  std::uint64_t accepted = 0;
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  std::thread::id thread_id;

  void run() {
    ::pthread_setname_np(::pthread_self(), "log-writer");
    std::vector<std::string> batch;
    std::unique_lock lk(mu);
    while (true) {
      waiting = true;
      // Stop ends the loop only once the queue is empty, so lines accepted before a shutdown are
      // still written.
      line_ready.wait(lk, [&] { return !queue.empty() || stop; });
      waiting = false;
      if (queue.empty()) break;
      // The emptied batch becomes the new queue, so both vectors keep reusing their memory.
      batch.swap(queue);
      lk.unlock();
      sink->write_lines(batch);
      const auto n = batch.size();
      batch.clear();
      lk.lock();
      // Counted after the sink returns, so flush cannot finish while a batch is still being
      // written.
      written += n;
      progress.notify_all();
    }
    stopped = true;
    progress.notify_all();
  }
};

LossyWriter::LossyWriter(std::unique_ptr<LineSink> sink, std::uint64_t capacity)
    : shared_(std::make_shared<Shared>()) {
  // Set before the thread starts, which reads them without the lock.
  shared_->sink = std::move(sink);
  shared_->capacity = capacity;
  // Detached so that a stuck sink cannot hold up the process; the thread owns the shared state.
  std::thread t([s = shared_] { s->run(); });
  shared_->thread_id = t.get_id();
  t.detach();
}

LossyWriter::~LossyWriter() { shutdown(std::chrono::seconds(5)); }

bool LossyWriter::try_push(std::string line) {
  auto& s = *shared_;
  {
    std::lock_guard lk(s.mu);
    // Counts queued lines, not the batch in the sink's hands: with capacity 2 and a busy writer,
    // two lines wait and a third is dropped.
    const bool room = s.queue.size() < s.capacity;
    // With capacity 0 nothing may queue up, so a line is taken just when the writer is idle and
    // can pick it up at once.
    const bool handover = s.capacity == 0 && s.waiting && s.queue.empty();
    if (s.stop || !(room || handover)) {
      ++s.dropped;
      return false;
    }
    s.queue.push_back(std::move(line));
    if (handover) s.waiting = false;  // this line takes the waiting writer; the next one is dropped
    ++s.accepted;
  }
  s.line_ready.notify_one();
  return true;
}

// Waits for lines accepted before the call; later ones do not extend the wait. Returns silently
// when the bound runs out.
void LossyWriter::flush(std::chrono::milliseconds bound) {
  auto& s = *shared_;
  // Progress could come from no other thread, so waiting here would just use up the bound.
  if (std::this_thread::get_id() == s.thread_id) return;
  std::unique_lock lk(s.mu);
  const auto target = s.accepted;
  s.progress.wait_for(lk, bound, [&] { return s.written >= target || s.stopped; });
}

// True means the queue was drained and the writer has finished within the bound. From here on
// try_push refuses lines and counts them as dropped.
bool LossyWriter::shutdown(std::chrono::milliseconds bound) {
  auto& s = *shared_;
  std::unique_lock lk(s.mu);
  s.stop = true;
  s.line_ready.notify_one();
  if (std::this_thread::get_id() == s.thread_id) return false;
  return s.progress.wait_for(lk, bound, [&] { return s.stopped; });
}

std::uint64_t LossyWriter::dropped() const {
  std::lock_guard lk(shared_->mu);
  return shared_->dropped;
}

bool LossyWriter::writer_waiting() const {
  std::lock_guard lk(shared_->mu);
  return shared_->waiting;
}

}  // namespace nivaro_observability::detail
