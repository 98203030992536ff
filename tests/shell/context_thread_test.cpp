/*
 * Checks that an application context is built on its own thread with a stack of at least
 * kContextStackSize, and that any failure comes back as one line of text: an exception's message
 * after a fixed prefix, or why the thread could not be made. build_context_or_exit turns such a
 * failure into exit code 101.
 */
#include "shell/context_thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

TEST(ContextThread, BuildsOnAThreadWithTheLargeStack) {
  // Read inside the builder, so it measures the stack of the thread the builder actually runs on.
  std::size_t stack = 0;
  auto context = shell::build_context_on_thread([&stack] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    shell::AppContext c;
    c.identity.product_name = "Sonavel";
    return c;
  });
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->identity.product_name, "Sonavel");
  EXPECT_GE(stack, shell::kContextStackSize);
}

TEST(ContextThread, FailuresBecomeOneLine) {
  auto thrown = shell::build_context_on_thread([]() -> shell::AppContext { throw std::runtime_error("bad version"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "the generated application context panicked during its creation: bad version");

  // A stack no system can give: the thread cannot be made, and the line says why.
  auto unmade = shell::build_context_on_thread([] { return shell::AppContext{}; }, std::size_t{1} << 62);
  ASSERT_FALSE(unmade);
  const std::string prefix = "unable to create thread with 8MiB stack: ";
  ASSERT_TRUE(unmade.error().starts_with(prefix)) << unmade.error();
  const std::string reason = unmade.error().substr(prefix.size());
  // Any of the three errors a refused thread creation may report is accepted.
  EXPECT_TRUE(reason == std::strerror(EAGAIN) || reason == std::strerror(ENOMEM) || reason == std::strerror(EINVAL))
      << reason;
}

TEST(ContextThreadDeathTest, AFailingBuildExitsWith101NotAnAbort) {
  // With the threadsafe style the death test re-runs the binary in a fresh child instead of
  // forking this process as it is.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(shell::build_context_or_exit([]() -> shell::AppContext { throw std::logic_error("no icon"); }),
              ::testing::ExitedWithCode(101), "the generated application context panicked during its creation: no icon");
}

}  // namespace
