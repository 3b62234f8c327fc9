// A handler's success reply as the router hands it to the road: the JSON-RPC reply, and whether
// the handler relayed the request to an agent whose reply area answers the client. The road takes
// process_result from `relayed`, never from the reply's text.
#pragma once

#include "jsonrpc/jsonrpc.hpp"

namespace ndd::dispatcher {

struct RoutedReply : jsonrpc::JsonRpcResponse {
  bool relayed = false;
};

}  // namespace ndd::dispatcher
