// The names of the kernel's error numbers for the ring's set-up and for
// the mapping of its queues.
#include <gtest/gtest.h>

#include <cerrno>
#include <initializer_list>
#include <string>

#include "event_loop/backend/io_uring/io_uring.h"
#include "tests/support/stderr_capture.h"

namespace morvane {
namespace {

struct ErrnoRow {
  int err;
  Error name;
};

void expectNames(Error (*map)(int), std::initializer_list<ErrnoRow> rows, int unnamed) {
  for (const ErrnoRow& row : rows) {
    EXPECT_EQ(map(row.err), row.name) << "errno " << row.err << " gave " << errorName(map(row.err));
  }
  test_support::StderrCapture capture;
  Error e = map(unnamed);
  std::string err = capture.finish();
  EXPECT_EQ(e, Error::Unexpected);
  EXPECT_TRUE(err.starts_with("unexpected errno: " + std::to_string(unnamed) + "\n")) << err;
}

// The set-up call and the mapping of the queues name their failures
// apart: the same number can mean another error in each, and a number
// only the mapping names is unexpected from the set-up call.
TEST(RingErrors, SetupNames) {
  expectNames(ringSetupError,
              {{EFAULT, Error::ParamsOutsideAccessibleAddressSpace},
               {EINVAL, Error::ArgumentsInvalid},
               {EMFILE, Error::ProcessFdQuotaExceeded},
               {ENFILE, Error::SystemFdQuotaExceeded},
               {ENOMEM, Error::SystemResources},
               {EPERM, Error::PermissionDenied},
               {ENOSYS, Error::SystemOutdated}},
              EACCES);
  for (int mappingOnly : {ETXTBSY, EAGAIN, ENODEV, EEXIST}) {
    test_support::StderrCapture capture;
    EXPECT_EQ(ringSetupError(mappingOnly), Error::Unexpected) << "errno " << mappingOnly;
  }
}

TEST(RingErrors, MappingNames) {
  expectNames(ringMappingError,
              {{EACCES, Error::AccessDenied},
               {ETXTBSY, Error::AccessDenied},
               {EPERM, Error::PermissionDenied},
               {EAGAIN, Error::LockedMemoryLimitExceeded},
               {ENODEV, Error::MemoryMappingNotSupported},
               {EMFILE, Error::ProcessFdQuotaExceeded},
               {ENFILE, Error::SystemFdQuotaExceeded},
               {ENOMEM, Error::OutOfMemory},
               {EEXIST, Error::MappingAlreadyExists}},
              EINVAL);
}

}  // namespace
}  // namespace morvane
