// Running an external program without a shell and collecting what it prints.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace ndd::platform {

struct ProgramOutput {
  std::optional<int> exit_code;    // set when the program exited normally
  std::optional<int> term_signal;  // set when a signal ended it
  std::string stdout_text;         // raw bytes, not decoded
  std::string stderr_text;

  bool success() const noexcept { return exit_code == 0; }
};

// Starts `program` with `args` (argv[0] is `program` itself), stdin on /dev/null, and waits for
// it to end. A name without '/' is looked up through PATH. Blocks the calling thread. The error
// is the system's text for why the program could not be started or waited for.
Result<ProgramOutput, std::string> run_program(std::string_view program,
                                               std::span<const std::string> args);

}  // namespace ndd::platform
