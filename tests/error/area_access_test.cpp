// What a handler sees: it includes DispatcherError and the one area header it raises from,
// returns area errors straight into its Result, and reads them back by kind.
#include <gtest/gtest.h>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "error/vm.hpp"

namespace {

using ndd::error::AccessDenied;
using ndd::error::AreaError;
using ndd::error::DispatcherError;
using ndd::error::VmError;

ndd::Result<int, DispatcherError> start_locked_vm() { return std::unexpected(VmError::StartStopVmLocked()); }

TEST(AreaAccess, AreaErrorReturnsIntoResultAndReadsBackAsItsType) {
  const auto r = start_locked_vm();
  ASSERT_FALSE(r.has_value());
  const DispatcherError& e = r.error();
  EXPECT_EQ(e.kind(), DispatcherError::Kind::Vm);
  EXPECT_EQ(e.kind_name(), "Vm");

  const auto vm = e.as<VmError>();
  ASSERT_TRUE(vm.has_value());
  EXPECT_EQ(vm->kind(), VmError::Kind::StartStopVmLocked);
  EXPECT_EQ(vm->code(), VmError::StartStopVmLocked().code());

  const AreaError* area = e.area_of(DispatcherError::Kind::Vm);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->name(), "StartStopVmLocked");
  EXPECT_EQ(area, e.area());
}

TEST(AreaAccess, OtherKindsGiveNothing) {
  struct Case {
    const char* label;
    DispatcherError error;
  };
  const Case cases[] = {
      {"text", DispatcherError::InternalError("x")},
      {"access denied", AccessDenied{}},
      {"controller", DispatcherError::ControllerError(-9, "m")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(c.error.as<VmError>().has_value());
    EXPECT_EQ(c.error.area_of(DispatcherError::Kind::Vm), nullptr);
    EXPECT_EQ(c.error.area(), nullptr);
  }
  const DispatcherError vm = VmError::GetVmNotFound(1);
  EXPECT_EQ(vm.area_of(DispatcherError::Kind::Task), nullptr);
  EXPECT_FALSE(vm.as<AccessDenied>().has_value());
  EXPECT_TRUE(DispatcherError(AccessDenied{}).as<AccessDenied>().has_value());
}

// Copies of the error keep the carried values: the handler's error outlives its factory call.
TEST(AreaAccess, CopiesKeepCarriedValues) {
  DispatcherError first = VmError::GetVmNotFound(17);
  const DispatcherError copy = first;
  first = DispatcherError::InternalError("replaced");
  EXPECT_EQ(copy.to_string(), "No VM with ID==17 within users scope");
  EXPECT_EQ(copy.as<VmError>()->message(), "No VM with ID==17 within users scope");
}

}  // namespace
