// The periodic timer's status map file: status.map.json in the service's own folder, replaced
// whole by each write. A new file is created beside it (exclusively, never through a link a
// stranger planted), filled, flushed and renamed over the old one, so a reader finds the last
// complete document and a link at the file's name is replaced, never followed.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace ndd::background {

inline constexpr std::string_view kStatusMapFileName = "status.map.json";

// Writes `content` as `dir`/status.map.json with mode 0640; `dir` is created with mode 0750 when
// missing (its missing parents as the process's defaults make them). Blocks: run it on a blocking
// pool. The failure's text names the step and the system's error; no partial file is left.
Result<void, std::string> write_status_map_file(const std::string& dir, std::string_view content);

}  // namespace ndd::background
