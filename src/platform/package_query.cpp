#include "platform/package_query.hpp"

#include <fmt/format.h>

#include "platform/process.hpp"

namespace ndd::platform {
namespace {

class PkgQuery final : public PackageQuery {
 public:
  explicit PkgQuery(std::string program) : program_(std::move(program)) {}

  Result<std::string, std::string> installed_version(std::string_view name) override {
    const std::vector<std::string> args{"query", "%v", std::string(name)};
    auto out = run_program(program_, args);
    if (!out) return unexpected(std::move(out.error()));
    return std::move(out->stdout_text);
  }

 private:
  std::string program_;
};

class DpkgQuery final : public PackageQuery {
 public:
  explicit DpkgQuery(std::string program) : program_(std::move(program)) {}

  Result<std::string, std::string> installed_version(std::string_view name) override {
    const auto args = dpkg_query_arguments(name);
    auto out = run_program(program_, args);
    if (!out) return unexpected(std::move(out.error()));
    if (out->success()) return dpkg_installed_version(out->stdout_text);
    if (out->exit_code == 1) return std::string();
    std::string_view err = out->stderr_text;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.remove_suffix(1);
    if (out->term_signal) return unexpected(fmt::format("{} ended by signal {}: {}", program_, *out->term_signal, err));
    return unexpected(fmt::format("{} exited with status {}: {}", program_, out->exit_code.value_or(-1), err));
  }

 private:
  std::string program_;
};

}  // namespace

std::vector<std::string> dpkg_query_arguments(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // "--": a name is never read as an option.
  return {"-W", "-f=${db:Status-Status}\\t${Version}\\n", "--", std::move(lower)};
}

std::string dpkg_installed_version(std::string_view output) {
  while (!output.empty()) {
    const auto eol = output.find('\n');
    const std::string_view line = output.substr(0, eol);
    output = eol == std::string_view::npos ? std::string_view() : output.substr(eol + 1);
    const auto tab = line.find('\t');
    if (tab != std::string_view::npos && line.substr(0, tab) == "installed") return std::string(line.substr(tab + 1));
  }
  return {};
}

std::unique_ptr<PackageQuery> make_pkg_query(std::string program) {
  return std::make_unique<PkgQuery>(std::move(program));
}

std::unique_ptr<PackageQuery> make_dpkg_query(std::string program) {
  return std::make_unique<DpkgQuery>(std::move(program));
}

std::unique_ptr<PackageQuery> make_platform_package_query() {
#ifdef __FreeBSD__
  return make_pkg_query();
#else
  return make_dpkg_query();
#endif
}

}  // namespace ndd::platform
