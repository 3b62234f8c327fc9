// A reply of the cluster management service: the frame check, the strict envelope reader and the
// node and service list readers on whatever `response` it carries; and the request writers, whose
// text must read back as the fields they were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/parse.hpp"
#include "zmq/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ndd::zmq;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The same bytes as two frames are refused whatever they hold.
  if (reply_text({text.substr(0, size / 2), text.substr(size / 2)})) std::abort();
  auto reply = reply_text({text});
  if (reply) {
    auto envelope = read_cluster_response(*reply);
    if (envelope && envelope->response) {
      if (auto nodes = read_node_list(*envelope->response))
        for (const auto& node : *nodes) (void)is_usable(node);
      (void)read_service_list(*envelope->response);
    }
  }

  if (ndd::config::is_valid_utf8(text)) {
    const ClusterRequest request{text, text, text};
    const auto written = nlohmann::json::parse(to_json_text(request));
    if (written.at("call") != text || written.at("cmd") != text || written.at("request_id") != text) std::abort();
    const ClusterCommandRequest command{text, text, text, static_cast<std::int32_t>(size), std::nullopt, text};
    const auto command_written = nlohmann::json::parse(to_json_text(command));
    if (command_written.at("serviceName") != text || command_written.at("id") != static_cast<std::int32_t>(size) ||
        command_written.contains("nodeId"))
      std::abort();
  }
  return 0;
}
