// The start-up sequence: everything the dispatcher opens and checks before it serves.
#pragma once

#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "export_fs/io_error.hpp"

namespace ndd::init {

// A start-up failure: a DispatcherError, or the plain I/O error of the export directories.
class StartupError {
 public:
  StartupError(error::DispatcherError e) : value_(std::move(e)) {}  // NOLINT: implicit by design
  StartupError(export_fs::IoError e) : value_(std::move(e)) {}      // NOLINT
  // The whole failure message, as the entry point logs it behind "fatal: ".
  std::string to_string() const;
  const error::DispatcherError* dispatcher_error() const { return std::get_if<error::DispatcherError>(&value_); }

 private:
  std::variant<error::DispatcherError, export_fs::IoError> value_;
};

// Loads, completes and validates the configuration record ("Loading configuration").
Result<config::Config, error::DispatcherError> init_config();

// Runs the start-up steps in order and then the dispatcher core; the first failure ends it.
boost::asio::awaitable<Result<void, StartupError>> run_startup();

}  // namespace ndd::init
