/*
 * Turns a reply pool into its virtual host and queue names. The instance's own name is the shared
 * name with a suffix, so a change to the shared name changes both.
 */
#include "amqp/reply_queues.hpp"

#include "amqp/keys.hpp"
#include "config/config.hpp"

namespace ndd::amqp {

std::string_view reply_vhost(ReplyPool pool) noexcept {
  switch (pool) {
    case ReplyPool::Vm: return kVmVhost;
    case ReplyPool::Nodeside: return kNodesideVhost;
    case ReplyPool::Storage: return kStorageVhost;
    case ReplyPool::San: return kSanVhost;
    case ReplyPool::Net: return kNetVhost;
    case ReplyPool::Edge: return kEdgeVhost;
    case ReplyPool::Imgdistr: return kImgdistrVhost;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn about an enumerator without a case.
  return {};
}

std::string shared_reply_queue(const config::Config& cfg, ReplyPool pool) {
  if (pool == ReplyPool::Imgdistr) return "event";
  return cfg.amqp_queue_prefix + (pool == ReplyPool::Vm ? "2dispatcher" : "reply_queue");
}

std::optional<std::string> own_reply_queue(const config::Config& cfg, ReplyPool pool) {
  if (cfg.dispatcher_instance.empty()) return std::nullopt;
  return shared_reply_queue(cfg, pool) + "." + cfg.dispatcher_instance;
}

std::string reply_queue(const config::Config& cfg, ReplyPool pool) {
  if (auto own = own_reply_queue(cfg, pool)) return std::move(*own);
  return shared_reply_queue(cfg, pool);
}

}  // namespace ndd::amqp
