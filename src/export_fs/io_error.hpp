// The error of the export area's file-system operations.
#pragma once

#include <string>

namespace ndd::export_fs {

struct IoError {
  // The operating system's error number; 0 is the kind "other" (the blocking task itself failed).
  int os_error = 0;
  // "{operation} failed for '{path}': {reason}"
  std::string text;

  bool is_other() const noexcept { return os_error == 0; }
  const std::string& to_string() const noexcept { return text; }
};

}  // namespace ndd::export_fs
