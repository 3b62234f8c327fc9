// A handler's success reply as the router hands it to the road: the JSON-RPC reply, and whether
// the handler relayed the request to an agent whose reply area answers the client. The road takes
// process_result from `relayed`, never from the reply's text.
#pragma once

#include <optional>
#include <string>

#include "jsonrpc/jsonrpc.hpp"

namespace ndd::frame {

class MethodValue;

struct RoutedReply : jsonrpc::JsonRpcResponse {
  bool relayed = false;
  // The journal's text of the reply when it differs from the reply's (a secret masked).
  std::optional<std::string> journal_text;
};

// A handler's value as the reply of request `id`: {"code": 1, "data": <data>}, with the journal's
// own text when the value keeps a journal copy.
RoutedReply routed_reply(const core::Uuid& id, MethodValue value);

}  // namespace ndd::frame
