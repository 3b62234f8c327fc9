// The per-request costs every client message pays before its method runs: decoding the
// envelope, and turning a failure into its reply text.
#include <benchmark/benchmark.h>

#include <string>

#include "error/dispatcher_error.hpp"
#include "error/vm.hpp"
#include "jsonrpc/jsonrpc.hpp"

namespace {

const std::string kRequest =
    R"({"jsonrpc":"2.0","id":"0a1b2c3d-0000-4000-8000-00000000abcd","method":"vms-start",)"
    R"("params":{"vm_id":42,"node_id":"node_01","force":false,"tags":["a","b","c"]}})";

void BM_DecodeRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto r = ndd::jsonrpc::decode_request(kRequest);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeRequest);

void BM_ErrorReply(benchmark::State& state) {
  const auto id = ndd::core::Uuid::parse("0a1b2c3d-0000-4000-8000-00000000abcd");
  const ndd::error::DispatcherError error = ndd::error::VmError::GetVmNotFound(42);
  for (auto _ : state) {
    auto reply = ndd::jsonrpc::JsonRpcResponse::error(error.to_jsonrpc_response(id)).to_json_text();
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ErrorReply);

}  // namespace

BENCHMARK_MAIN();
