// Admission of a client request: the authentication gate, the journal claim with the journal row,
// and the caller's grants for the method, on one leased connection in one pool call. No
// transaction wraps them: each statement stands alone, and none needs another's atomicity (the
// claim and its journal row are one statement).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "auth/grants.hpp"
#include "core/result.hpp"
#include "road/delivery_progress.hpp"
#include "db/entities/api_request/claim.hpp"
#include "frame/caller.hpp"
#include "road/journal_claim.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::jsonrpc {
struct JsonRpcRequest;
}
namespace ndd::db {
class Tx;
}

namespace ndd::amqp {
struct MessageContext;
}

namespace ndd::road {

struct RequestCore;
using amqp::MessageContext;

// The gate refused the caller: the error the client is answered with, and the warning logged
// instead when nobody waits for the answer.
struct Refusal {
  error::DispatcherError error;
  std::string_view warning;
};

struct Admitted {
  frame::AuthenticatedCaller caller;
  ClaimFacts claim;
  // The caller's grants for the method, or why there are none; absent where the permission gate
  // is skipped (temporary tokens, logout) or the request is not routed (a repeat).
  std::optional<Result<ndd::auth::CallerGrants, error::DispatcherError>> grants;
};

using AdmissionOutcome = std::variant<Admitted, Refusal>;

// The sync body of the admission, on one connection. `request.params` is rewritten for the caller
// (annotate_request_auth) before it is journalled. `retrying`: an earlier attempt of this request
// may have written the claim (its outcome was lost with the connection); a claim with `owner`'s
// nonce is then this request's own. A failure of the connection or of a gate read is the
// result's error. Nothing runs without its claim: a request holding U+0000 in a string (which the
// journal cannot store) is refused before it, and a claim statement that fails while the database
// is there is counted in `core` and refuses the request.
// `progress` (when given) is marked once the claim statement has run: from then on the delivery
// is never requeued.
Result<AdmissionOutcome, db::DbError> admit(db::Tx& tx, RequestCore& core, jsonrpc::JsonRpcRequest& request,
                                            const MessageContext& context, bool sync,
                                            const db::entities::api_request::ClaimOwner& owner, bool retrying,
                                            const DeliveryProgress* progress = nullptr);

// admit in one pool call. While the database is away (unreachable, or too slow to answer within
// a try's bound) the request waits for it unanswered, tried again with the road's growing pauses
// for as long as it stays away; each try is bounded by `deadline`, or by a whole request bound
// from the try once that has passed. A request that waited gets its whole bound again from its
// admission: `deadline` is moved. The gate's refusals that need no database (no session token, a
// temporary token on another method) are given without a connection. The error: a database
// failure other than its absence. A cancelled wait throws.
boost::asio::awaitable<Result<AdmissionOutcome, error::DispatcherError>> admit_request(
    RequestCore& core, jsonrpc::JsonRpcRequest& request, const MessageContext& context, bool sync,
    std::chrono::steady_clock::time_point& deadline, DeliveryProgress progress = {});

}  // namespace ndd::road
