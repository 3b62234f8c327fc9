// The pending records of one command as relay and call take them: its job and the records of the
// area whose reply completes it, `Pending{job, vi}`, `Pending{job, node}`, `Pending{job}`. Any
// record of the request stores' interface (stores/pending_record.hpp) fits.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "stores/job.hpp"
#include "stores/pending_record.hpp"

namespace ndd::frame {

class Pending {
 public:
  // The area's records are stored first and the job last, so that a reply finds every record
  // once it finds the job; removal goes in the same order.
  template <stores::PendingRecord... Area>
  Pending(stores::JobRecord job, Area... area) : rpc_id_(job.rpc_id) {  // NOLINT: `Pending{job, vi}` reads as a list
    records_.reserve(sizeof...(Area) + 1);
    (records_.push_back(std::make_unique<Held<Area>>(std::move(area))), ...);
    records_.push_back(std::make_unique<Held<stores::JobRecord>>(std::move(job)));
  }
  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) noexcept = default;
  ~Pending() = default;

  const std::string& rpc_id() const noexcept { return rpc_id_; }

  // Stores every record in turn; the first failure ends it with that error (what was stored stays
  // for the removal), `failed` (when given) naming the record that could not be stored.
  boost::asio::awaitable<Result<void, error::DispatcherError>> store(const stores::RequestStores& stores,
                                                                   std::string_view* failed = nullptr) const;

  // The removal of every record by its rpc_id, built now: it holds its stores' handles, so it may
  // run once `stores` is gone. A failed removal is logged and the others still go.
  struct Removal {
    std::string_view name;
    std::string rpc_id;
    stores::PendingStep step;
  };
  std::vector<Removal> removal(const stores::RequestStores& stores) const;
  static boost::asio::awaitable<void> remove(std::vector<Removal> steps);

 private:
  struct Record {
    virtual ~Record() = default;
    virtual stores::PendingStep store(const stores::RequestStores& stores) const = 0;
    virtual std::string_view name() const noexcept = 0;
    virtual Removal removal(const stores::RequestStores& stores) const = 0;
  };
  template <class R>
  struct Held final : Record {
    explicit Held(R r) : record(std::move(r)) {}
    stores::PendingStep store(const stores::RequestStores& stores) const override { return R::store(stores, record); }
    std::string_view name() const noexcept override { return R::kPendingName; }
    Removal removal(const stores::RequestStores& stores) const override {
      return {R::kPendingName, record.rpc_id, R::remove(stores, record.rpc_id)};
    }
    R record;
  };

  std::string rpc_id_;
  std::vector<std::unique_ptr<Record>> records_;
};

}  // namespace ndd::frame
