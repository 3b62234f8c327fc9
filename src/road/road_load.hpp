// The requests of this process in their admission or their reply, counted for the choice of
// where those statements run: while few are, the pool's warm connection answers one sooner;
// above the core's `pipeline_above` the pipelined connections carry many at once without a
// pooled thread each.
#pragma once

#include <cstddef>

namespace ndd::road {

// A statement carrying more text (a large body's journal row, a large reply) takes the pool: a
// pipelined connection keeps the buffer it grew to send its largest statement.
inline constexpr std::size_t kPipelinedTextMax = 64 * 1024;

class RoadLoad {
 public:
  RoadLoad() noexcept;
  ~RoadLoad();
  RoadLoad(const RoadLoad&) = delete;
  RoadLoad& operator=(const RoadLoad&) = delete;

  // This one included.
  static std::size_t in_flight() noexcept;
};

}  // namespace ndd::road
