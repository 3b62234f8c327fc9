// Where an accepted migration's pipeline runs: a task of the services' task group, given the
// services and the request stores the frame holds, never a global. The request that accepted the
// migration does not wait for it; shutdown abandons it, and the next start resumes the migration
// from its record.
#pragma once

#include <cstdint>
#include <string>

#include "core/uuid.hpp"
#include "frame/port_source.hpp"

namespace ndd::domain::vm {

struct ComputeMigrationStart {
  core::Uuid migration_id;
  std::int32_t vm_id = 0;
  std::int32_t target_node_id = 0;
  std::uint32_t timeout_sec = 0;
  std::uint32_t switchover_ms = 0;
};

struct StorageMigrationStart {
  core::Uuid migration_id;
  std::int32_t vm_id = 0;
  std::string target_pool_id;  // the pool's guid, decimal text
  std::uint32_t timeout_sec = 0;
};

class MigrationRunner {
 public:
  static MigrationRunner from(const frame::PortSource& source) { return MigrationRunner(source); }

  // Whether the pipeline was started. Not started: the services have no task group, it takes no
  // task any more (the service stops), or this build has no pipeline of that type; the migration
  // stays as recorded, for the next start to resume.
  enum class Started : std::uint8_t { Yes, NoTasks, NoPipeline };
  Started start_compute(const ComputeMigrationStart& start) const;
  Started start_storage(const StorageMigrationStart& start) const;

 private:
  explicit MigrationRunner(const frame::PortSource& source) : source_(source) {}
  frame::PortSource source_;
};

}  // namespace ndd::domain::vm
