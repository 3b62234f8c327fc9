// A scratch directory removed with its contents at the end of the test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace nivaro_observability::test {

// Gives tests a fresh directory under the system's temporary path, with helpers that create, read,
// list and inspect files by plain string paths. The directory exists only as long as its TempDir
// object, so paths built from it are useless afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing X's in place, which needs a mutable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nivaro_obs_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, a filesystem failure here doesn't throw from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void touch(const std::string& path) { std::ofstream(path) << "old\n"; }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::set<std::string> list_dir(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

inline unsigned mode_of(const std::string& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777;
}

}  // namespace nivaro_observability::test
