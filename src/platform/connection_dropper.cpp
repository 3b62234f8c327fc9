#include "platform/connection_dropper.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <optional>
#include <fmt/format.h>

#include "platform/process.hpp"

namespace ndd::platform {
namespace {

// The address in its canonical text, or none when it is neither IPv4 nor IPv6.
std::optional<ConnectionEnd> parse_address(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, out, sizeof out)) {
    return ConnectionEnd{out, false, 0};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1 && ::inet_ntop(AF_INET6, &v6, out, sizeof out)) {
    return ConnectionEnd{out, true, 0};
  }
  return std::nullopt;
}

// Decimal digits only, 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Result<ConnectionEnd, std::string> parse_end(std::string_view address, std::string_view port, std::string_view side) {
  auto end = parse_address(address);
  if (!end) return unexpected(fmt::format("invalid {} address: {}", side, address));
  auto number = parse_port(port);
  if (!number) return unexpected(fmt::format("invalid {} port: {}", side, port));
  end->port = *number;
  return *end;
}

// "addr:port", "[v6addr]:port" or "[v6addr%zone]:port" as `ss` prints an end.
std::optional<ConnectionEnd> parse_ss_end(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  if (const auto zone = address.find('%'); zone != std::string_view::npos) address = address.substr(0, zone);
  auto end = parse_end(address, text.substr(colon + 1), "");
  if (!end) return std::nullopt;
  return *end;
}

std::string filter_address(const ConnectionEnd& end) { return end.ipv6 ? "[" + end.address + "]" : end.address; }

class ProgramDropper final : public ConnectionDropper {
 public:
  using Arguments = std::vector<std::string> (*)(const ConnectionEnds&);

  ProgramDropper(std::string program, std::vector<std::string> list_args, bool rewrite_listing, Arguments drop_args)
      : program_(std::move(program)),
        list_args_(std::move(list_args)),
        rewrite_listing_(rewrite_listing),
        drop_args_(drop_args) {}

  Result<std::string, std::string> list() override {
    auto run = run_program(program_, list_args_);
    if (!run) return unexpected(std::move(run.error()));
    if (rewrite_listing_) return ss_listing_to_tcpdrop(run->stdout_text);
    return std::move(run->stdout_text);
  }

  Result<void, std::string> drop(std::span<const std::string> fields) override {
    auto ends = parse_connection_fields(fields);
    if (!ends) return unexpected(std::move(ends.error()));
    auto run = run_program(program_, drop_args_(*ends));
    if (!run) return unexpected(std::move(run.error()));
    return {};
  }

 private:
  std::string program_;
  std::vector<std::string> list_args_;
  bool rewrite_listing_;
  Arguments drop_args_;
};

}  // namespace

Result<ConnectionEnds, std::string> parse_connection_fields(std::span<const std::string> fields) {
  if (fields.size() != 4) return unexpected(fmt::format("expected 4 fields, got {}", fields.size()));
  auto local = parse_end(fields[0], fields[1], "local");
  if (!local) return unexpected(std::move(local.error()));
  auto peer = parse_end(fields[2], fields[3], "foreign");
  if (!peer) return unexpected(std::move(peer.error()));
  return ConnectionEnds{std::move(*local), std::move(*peer)};
}

std::vector<std::string> tcpdrop_drop_arguments(const ConnectionEnds& ends) {
  return {ends.local.address, std::to_string(ends.local.port), ends.peer.address, std::to_string(ends.peer.port)};
}

std::vector<std::string> ss_drop_arguments(const ConnectionEnds& ends) {
  return {"-K",  "-H", "-t", "-n", "src", filter_address(ends.local), "sport", "=", ":" + std::to_string(ends.local.port),
          "dst", filter_address(ends.peer), "dport", "=", ":" + std::to_string(ends.peer.port)};
}

std::vector<std::string> ss_list_arguments() { return {"-H", "-t", "-n", "state", "established"}; }

std::string ss_listing_to_tcpdrop(std::string_view ss_output) {
  std::string out;
  while (!ss_output.empty()) {
    const auto eol = ss_output.find('\n');
    std::string_view line = ss_output.substr(0, eol);
    ss_output = eol == std::string_view::npos ? std::string_view{} : ss_output.substr(eol + 1);
    // The last two whitespace-separated fields are the local and the peer end.
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
      const auto start = line.find_first_not_of(" \t\r", at);
      if (start == std::string_view::npos) break;
      const auto stop = line.find_first_of(" \t\r", start);
      words.push_back(line.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
      at = stop == std::string_view::npos ? line.size() : stop;
    }
    if (words.size() < 2) continue;
    auto local = parse_ss_end(words[words.size() - 2]);
    auto peer = parse_ss_end(words[words.size() - 1]);
    if (!local || !peer) continue;
    out += fmt::format("tcpdrop {} {} {} {}\n", local->address, local->port, peer->address, peer->port);
  }
  return out;
}

std::unique_ptr<ConnectionDropper> make_tcpdrop_dropper(std::string program) {
  return std::make_unique<ProgramDropper>(std::move(program), std::vector<std::string>{"-l", "-a"}, false,
                                          &tcpdrop_drop_arguments);
}

std::unique_ptr<ConnectionDropper> make_ss_dropper(std::string program) {
  return std::make_unique<ProgramDropper>(std::move(program), ss_list_arguments(), true, &ss_drop_arguments);
}

std::unique_ptr<ConnectionDropper> make_platform_dropper() {
#ifdef __FreeBSD__
  return make_tcpdrop_dropper();
#else
  return make_ss_dropper();
#endif
}

}  // namespace ndd::platform
