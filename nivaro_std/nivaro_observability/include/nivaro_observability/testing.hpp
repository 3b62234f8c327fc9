// Test support: capture the events that pass through the logger.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "nivaro_observability/log.hpp"

namespace nivaro_observability::testing {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// While an instance lives, every event of at least `min_level` (whatever the filter says) is
// also recorded here. One capture at a time per process.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level min_level = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Events whose message equals `message` exactly.
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  void clear();
};

}  // namespace nivaro_observability::testing
