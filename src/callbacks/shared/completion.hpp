// The one completion step of a request an agent's reply finished: the answer becomes the
// request's outcome in the journal (audited once, when it became the outcome), goes to the client
// when one waits, the row is marked replied once it went out, and the job is removed whether or
// not the reply could be published: the work is done and never runs again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/context.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "stores/job.hpp"

namespace ndd::callbacks {

// `code` is the outcome's process_result; without `journal` (the dispatcher's own commands) no row
// is written. The audit records a success when the answer carries no "error". A journal failure is logged under `log_target` as
// "{tag}: failed to complete api_request: {}" and passed over, as is the replied mark's. Errors:
// the publish's (the job is removed all the same), else the job removal's.
boost::asio::awaitable<Result<void, error::DispatcherError>> complete_request(const ReplyAreaContext& ctx,
                                                                            std::string_view log_target,
                                                                            std::string_view tag,
                                                                            const std::string& rpc_id,
                                                                            const stores::JobRecord& job,
                                                                            const nlohmann::json& answer,
                                                                            std::int32_t code, bool journal = true);

}  // namespace ndd::callbacks
