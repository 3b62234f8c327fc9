// What the test suites read of the local services (scripts/services env, exported by scripts/test).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nivaro_test {

// The variable's value, or nothing when unset.
std::optional<std::string> env(const char* name);
// The variable's value, or "" when unset: use NIVARO_REQUIRE_ENV, which fails the calling test.
// A suite whose service is missing fails; it is never counted as passed.
std::string env_or_empty(const char* name);

// A process-unique name for queues, databases, directories: "<prefix>_<pid>_<random hex>".
std::string unique_name(const std::string& prefix);

// A new directory named unique_name(prefix), on tmpfs (/dev/shm) where there is one: SQLite
// stores and written files stay off the disk. The caller removes it.
std::filesystem::path scratch_dir(const std::string& prefix);

}  // namespace nivaro_test

#define NIVARO_REQUIRE_ENV(var_, name_)                                                   \
  std::string var_ = ::nivaro_test::env_or_empty(name_);                                 \
  if (var_.empty()) GTEST_FAIL() << name_ << " is not set; run the suite via scripts/test"
