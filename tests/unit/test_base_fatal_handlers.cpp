// A failed allocation or an exception nothing caught, in any thread, ends the run with a
// message naming it and status 1, never a bare abort.
#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

#include "messages.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_SANITIZED 1
#endif

TEST(FatalHandlersDeathTest, FailedAllocationInAWorkerThreadEndsTheRunWithAMessage) {
#ifdef CORVANE_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocators report a huge allocation themselves";
#endif
  EXPECT_EXIT(
      {
        install_fatal_handlers();
        std::thread worker([] {
          std::vector<char> huge(static_cast<size_t>(1) << 62);
          huge[0] = 1;
        });
        worker.join();
      },
      ::testing::ExitedWithCode(1), "^ERROR: Out of memory: an allocation failed");
}

TEST(FatalHandlersDeathTest, UncaughtExceptionNamesItself) {
  EXPECT_EXIT(
      {
        install_fatal_handlers();
        std::thread worker([] { throw std::runtime_error("no such thing"); });
        worker.join();
      },
      ::testing::ExitedWithCode(1), "^ERROR: Internal error: no such thing\n$");
}
