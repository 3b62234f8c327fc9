/*
 * Reads and writes extended attributes through the `l` variants of the Linux calls and hands errno
 * back as the error value. A read probes for the size, then fetches the bytes; ENODATA from either
 * call becomes an empty optional, so an absent attribute counts as success.
 */
#include "platform/xattr.hpp"

#include <cerrno>

#include <sys/types.h>
#include <sys/xattr.h>

namespace ndd::platform {

Result<std::optional<std::vector<std::uint8_t>>, int> get_xattr(const std::string& path, const std::string& name) {
  // The value may change between the size probe and the read: retry on ERANGE.
  for (;;) {
    ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) return std::optional<std::vector<std::uint8_t>>();
      return unexpected(errno);
    }
    std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
    ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      if (errno == ENODATA) return std::optional<std::vector<std::uint8_t>>();
      return unexpected(errno);
    }
    // The value may have shrunk since the probe: 10 bytes probed and 6 read must leave 6, without
    // four trailing zeros.
    value.resize(static_cast<std::size_t>(got));
    return std::optional<std::vector<std::uint8_t>>(std::move(value));
  }
}

Result<void, int> set_xattr(const std::string& path, const std::string& name, std::span<const std::uint8_t> value) {
  if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) return unexpected(errno);
  return {};
}

}  // namespace ndd::platform
