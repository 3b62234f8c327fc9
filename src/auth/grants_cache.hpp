// The grant rows of a (user, method), kept with the generation of the grants they were read at,
// so that a request whose admission read the same generation decides on them without reading
// them again. Every committed change of roles, privileges, scopes or users moves the generation
// (in the database, so every instance sees it): rows of an older one are never given out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/authz.hpp"

namespace ndd::auth {

class GrantsCache {
 public:
  using Rows = std::shared_ptr<const std::vector<MethodGrantRow>>;

  // At most `capacity` (user, method) pairs are kept; beyond that the cache starts again empty.
  explicit GrantsCache(std::size_t capacity = 4096) : capacity_(capacity) {}

  // The rows kept for (uid, method) when they were read at exactly `generation`; none otherwise.
  Rows find(std::int32_t uid, std::string_view method, std::int64_t generation) const;

  // Keeps rows read at `generation`. A newer generation drops everything older; rows of an older
  // one than the newest seen are not kept.
  void keep(std::int32_t uid, std::string_view method, std::int64_t generation, std::vector<MethodGrantRow> rows);

 private:
  struct Key {
    std::int32_t uid;
    std::string_view method;  // points into the entry's own text once stored
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string_view>{}(k.method) ^ (static_cast<std::size_t>(static_cast<std::uint32_t>(k.uid)) * 0x9E3779B97F4A7C15ULL);
    }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const Key& a, const Key& b) const noexcept { return a.uid == b.uid && a.method == b.method; }
  };
  struct Entry {
    std::unique_ptr<const std::string> method;  // the text Key::method points into
    Rows rows;
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::int64_t generation_ = 0;  // every entry was read at this generation
  std::unordered_map<Key, Entry, KeyHash, KeyEqual> entries_;
};

}  // namespace ndd::auth
