// The pending contexts of the storage agent's commands: what each method keeps with the job of its
// command and the flow of the agent's reply reads back (stores/pending_context.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "stores/pending_context.hpp"

namespace ndd::stores::contexts {

// vdc-storage-enable: {"pool_guid","pool_name","fs_name"}, the pool and file system the command
// concerned; pool_guid is a decimal number in text.
struct SanEnableContext {
  std::string pool_guid;
  std::string pool_name;
  std::string fs_name;

  static constexpr auto fields() {
    using R = SanEnableContext;
    return std::tuple{pending::field("pool_guid", &R::pool_guid, pending::is_decimal_text),
                      pending::field("pool_name", &R::pool_name), pending::field("fs_name", &R::fs_name)};
  }
};

// pools-list, pools-get, filesystems-get, filesystems-set: {"restricted","node_id"}, whether the
// caller's grants were scoped (the reply then loses the dataset's key properties) and the node
// whose storage agent got the command.
struct StorageRelayContext {
  bool restricted = false;
  std::int32_t node_id = 0;

  static constexpr auto fields() {
    using R = StorageRelayContext;
    return std::tuple{pending::field("restricted", &R::restricted), pending::field("node_id", &R::node_id)};
  }
};

}  // namespace ndd::stores::contexts
