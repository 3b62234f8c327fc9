// The installed version of a package, read from this host's package database. FreeBSD asks its
// package tool ("pkg query %v <name>"); Linux asks dpkg-query and rewrites its answer to the same
// form. Every query runs a program and blocks: callers put it on a blocking pool.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace ndd::platform {

class PackageQuery {
 public:
  virtual ~PackageQuery() = default;
  // What the package database prints as the installed version of `name`, as it printed it (not
  // decoded, not trimmed); empty when the package is not installed. The error is the system's
  // text for why the query could not be run.
  virtual Result<std::string, std::string> installed_version(std::string_view name) = 0;
};

inline constexpr std::string_view kPkgPath = "/usr/sbin/pkg";

// dpkg-query's arguments for one package: its status word and version, one line per match.
// Debian package names are lower case, so the name is asked in lower case.
std::vector<std::string> dpkg_query_arguments(std::string_view name);

// The version of the first installed match in what dpkg-query printed for those arguments
// ("<status>\t<version>" lines); empty when no line says "installed".
std::string dpkg_installed_version(std::string_view output);

// FreeBSD: `program query %v <name>`; its exit status and error output are not examined.
std::unique_ptr<PackageQuery> make_pkg_query(std::string program = std::string(kPkgPath));
// Linux: `program` is dpkg-query (looked up through PATH when it has no '/'). Its exit status 1
// means no package of that name is known: not installed. Any other failure is the error, with
// what the program wrote on its error output.
std::unique_ptr<PackageQuery> make_dpkg_query(std::string program = "dpkg-query");
// The one of the two this platform has.
std::unique_ptr<PackageQuery> make_platform_package_query();

}  // namespace ndd::platform
