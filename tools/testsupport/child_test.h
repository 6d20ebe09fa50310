// Tests that exist only to be run as the child process of another test. They are registered
// only when ZV_CHILD_TEST is set in the environment, so an ordinary run neither lists nor
// counts them; the parent starts this same program with ZV_CHILD_TEST=1 and a --gtest_filter
// naming one of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace zvtest {

class ChildTest : public ::testing::Test {
 public:
  explicit ChildTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

inline bool RegisterChildTest(const char* suite, const char* name, const char* file, int line,
                              void (*body)()) {
  const char* on = std::getenv("ZV_CHILD_TEST");
  if (on == nullptr || *on == '\0') return false;
  ::testing::RegisterTest(suite, name, nullptr, nullptr, file, line,
                          [body]() -> ::testing::Test* { return new ChildTest(body); });
  return true;
}

}  // namespace zvtest

// ZV_CHILD_TEST(Suite, Name) { body }: a child-process test, run as "Suite.Name".
#define ZV_CHILD_TEST(suite, name)                                                                 \
  static void suite##_##name##_ChildBody();                                                        \
  [[maybe_unused]] static const bool suite##_##name##_child_registered =                           \
      ::zvtest::RegisterChildTest(#suite, #name, __FILE__, __LINE__, &suite##_##name##_ChildBody); \
  static void suite##_##name##_ChildBody()
