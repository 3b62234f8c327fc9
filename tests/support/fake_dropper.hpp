// A connection dropper that runs nothing: it answers the listing it was given (or a failure) and
// records every drop it is asked for.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/connection_dropper.hpp"

namespace nivaro_test {

class FakeDropper final : public ndd::platform::ConnectionDropper {
 public:
  explicit FakeDropper(std::string listing = {}) : listing_(std::move(listing)) {}

  // The next listings fail with `error` (the system's text a failed run would give).
  void fail_listing(std::string error) {
    std::lock_guard lock(mutex_);
    list_error_ = std::move(error);
  }
  // The next drops are recorded, then fail with `error`.
  void fail_drops(std::string error) {
    std::lock_guard lock(mutex_);
    drop_error_ = std::move(error);
  }

  ndd::Result<std::string, std::string> list() override {
    std::lock_guard lock(mutex_);
    ++listings_;
    if (list_error_) return ndd::unexpected(*list_error_);
    return listing_;
  }

  ndd::Result<void, std::string> drop(std::span<const std::string> fields) override {
    std::lock_guard lock(mutex_);
    drops_.emplace_back(fields.begin(), fields.end());
    if (drop_error_) return ndd::unexpected(*drop_error_);
    return {};
  }

  int listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
  }
  // The fields of every drop asked for, in order.
  std::vector<std::vector<std::string>> drops() const {
    std::lock_guard lock(mutex_);
    return drops_;
  }

 private:
  mutable std::mutex mutex_;
  std::string listing_;
  std::optional<std::string> list_error_;
  std::optional<std::string> drop_error_;
  int listings_ = 0;
  std::vector<std::vector<std::string>> drops_;
};

}  // namespace nivaro_test
