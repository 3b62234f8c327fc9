// The process environment as the configuration sees it: the real environment first, then the
// variables of the .env file that the environment lacked. Every read takes one process-wide
// shared lock; the only writer of the real environment is apply_dotenv_at_startup.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ndd::config {

// The raw bytes of `name`, or nothing when it is neither in the environment nor in the overlay.
std::optional<std::string> read_env(std::string_view name);

// Puts the nearest .env file (cwd, then each parent) into the process environment, adding only
// variables that are not set. Call first thing in main, before any thread exists: setenv is not
// safe while other threads may call getenv. Every failure, no file included, is ignored.
void apply_dotenv_at_startup();

// What Config::load does with the .env file: the nearest one above `start` is read again and each
// variable that neither the environment nor the overlay holds is added to the overlay. Never
// touches the process environment, so it is safe while other threads run.
void load_dotenv_overlay(const std::filesystem::path& start);
void load_dotenv_overlay();  // from the current working directory

namespace detail {
// Tests only: forget the overlay.
void reset_dotenv_overlay();
}  // namespace detail

}  // namespace ndd::config
