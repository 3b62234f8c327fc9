// A package query that runs nothing: each package answers what the test set for it (the version
// text as the package database prints it, or a failure), a package without an answer is not
// installed; every name asked for is recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/package_query.hpp"

namespace nivaro_test {

class FakePackageQuery final : public ndd::platform::PackageQuery {
 public:
  // `name` prints `output` (a trailing line end included, as a real query prints it).
  void set_output(std::string name, std::string output) {
    std::lock_guard lock(mutex_);
    answers_[std::move(name)] = ndd::Result<std::string, std::string>(std::move(output));
  }
  // Asking for `name` fails with `error` (the system's text a failed run would give).
  void fail(std::string name, std::string error) {
    std::lock_guard lock(mutex_);
    answers_[std::move(name)] = ndd::unexpected(std::move(error));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    answers_.clear();
    asked_.clear();
  }

  ndd::Result<std::string, std::string> installed_version(std::string_view name) override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(name);
    const auto it = answers_.find(std::string(name));
    if (it == answers_.end()) return std::string();
    return it->second;
  }

  // Every name asked for, in order.
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ndd::Result<std::string, std::string>> answers_;
  std::vector<std::string> asked_;
};

}  // namespace nivaro_test
