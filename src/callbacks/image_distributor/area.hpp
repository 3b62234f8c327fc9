// The image distributor's events: its progress of an import's download and distribution, its
// status lists and its JSON-RPC errors, each turned into one import event for the running job.
// Nothing is written and nothing is answered.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "background/image_import/events.hpp"

namespace ndd::amqp {
struct MessageContext;
}

namespace ndd::callbacks::image_distributor {

struct DistributorEventContext {
  // The broker user the distributor publishes as: a message whose broker-checked user_id names
  // anyone else is dropped.
  std::string publisher_user;
  // Where the events go; empty: they are dropped.
  std::function<void(background::image_import::ImportEvent)> forward;
  // The shared queue of an instance that has its own: this instance's status requests name its
  // own queue, so a status list or an error heard here answers another instance and is left to it
  // (a list taken before this instance's job registered would make that job look lost).
  bool replies_elsewhere = false;
};

// One message body as the import job reads it; none (with its line logged) when it says nothing
// the job uses.
std::optional<background::image_import::ImportEvent> read_image_distr_event(const nlohmann::json& body);

// One delivery, handled before the next one is taken so events reach the job in queue order.
// Never fails: the consumer acknowledges every delivery. A progress event of an import this
// instance does not run reaches the job, which leaves it (it acts only on its own rpc_id and epoch).
void handle_image_distr_event(const DistributorEventContext& ctx, const amqp::MessageContext& message);

}  // namespace ndd::callbacks::image_distributor
