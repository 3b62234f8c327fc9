// Whether the work of one delivery has begun: the frames mark it at their first write, so that a
// delivery abandoned before it goes back to its queue and one abandoned after never does.
#pragma once

#include <atomic>
#include <memory>

namespace ndd::road {

// Shared by the acknowledging loop and the frame handling one delivery; copies share the mark. A
// frame called outside such a loop gets a fresh one that nobody reads.
class DeliveryProgress {
 public:
  DeliveryProgress() : begun_(std::make_shared<std::atomic<bool>>(false)) {}
  // The frame wrote something for this delivery (claimed its request, read a reply's job under
  // its lock): from now on the delivery is never requeued. Safe from any thread.
  void mark_begun() const noexcept { begun_->store(true, std::memory_order_release); }
  bool begun() const noexcept { return begun_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> begun_;
};

}  // namespace ndd::road
