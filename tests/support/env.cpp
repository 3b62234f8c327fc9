#include "support/env.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

namespace nivaro_test {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string env_or_empty(const char* name) { return env(name).value_or(""); }

std::string unique_name(const std::string& prefix) {
  std::array<unsigned char, 4> r{};
  RAND_bytes(r.data(), static_cast<int>(r.size()));
  return fmt::format("{}_{}_{:02x}{:02x}{:02x}{:02x}", prefix, ::getpid(), r[0], r[1], r[2], r[3]);
}

std::filesystem::path scratch_dir(const std::string& prefix) {
  const std::filesystem::path shm = "/dev/shm";
  const auto base = std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
  auto dir = base / unique_name(prefix);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace nivaro_test
