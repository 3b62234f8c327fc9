/*
 * Turns a failed database step into the method area's own error, logging it first where the area
 * or the transaction's options ask for a line.
 */
#include "frame/method_tx.hpp"

#include <string>

#include "nivaro_observability/log.hpp"

namespace ndd::frame {

error::DispatcherError area_db_error(const MethodArea& area, std::string_view context, const db::DbError& error) {
  // The text is needed twice, so it is logged first and only then moved into the error.
  std::string msg = error.text();
  NLOG_ERROR(area.log_target, "{}: DB error: {}", context, msg);
  return area.db_error(std::move(msg));
}

namespace detail {

error::DispatcherError tx_db_error(const MethodArea& area, std::string_view context, const TxOptions& options,
                                   TxStage stage, const db::DbError& error) {
  if (options.log == TxLog::DbErrors) return area_db_error(area, context, error);
  // A body that failed by itself (BodyFailed) matches neither branch below: nothing is logged, but
  // its text still goes into the area's error.
  std::string msg = error.text();
  if (stage == TxStage::NotStarted)
    NLOG_ERROR(options.log_target, "{}: failed to start transaction: {}", context, msg);
  else if (stage == TxStage::BodyDone)
    NLOG_ERROR(options.log_target, "{}: commit failed: {}", context, msg);
  return area.db_error(std::move(msg));
}

}  // namespace detail

}  // namespace ndd::frame
