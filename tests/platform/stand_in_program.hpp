// A stand-in for a platform program: a shell script in a folder of the test's own that writes
// its arguments, one a line, to a file and then does what the test scripted.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace platform_test {

class StandInProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / nivaro_test::unique_name("standin");
    std::filesystem::create_directories(dir_);
    program_ = (dir_ / "prog").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The program from now on: records its arguments, then runs `body` (shell).
  void script(const std::string& body) {
    std::ofstream(program_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (dir_ / "args").string() << "'\n" << body;
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }

  // Every argument the stand-in got, over all its runs.
  std::vector<std::string> arguments() const {
    std::ifstream in(dir_ / "args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void forget_arguments() const { std::filesystem::remove(dir_ / "args"); }
  bool ran() const { return std::filesystem::exists(dir_ / "args"); }

  std::filesystem::path dir_;
  std::string program_;
};

}  // namespace platform_test
