/*
 * Exercises the value and void forms of the propagation macros through small fallible functions,
 * using counters to show how often an expression ran and how far a function got.
 */
#include "qiro/base/try.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace qiro {
namespace {

struct Failure {
  std::string text;
};

// A wider error that a caller builds from the callee's.
struct Wrapped {
  // Must stay implicit: the macro returns an unexpected Failure, which converts to this error type
  // in the return statement.
  Wrapped(Failure f) : text("wrapped: " + f.text) {}
  std::string text;
};

std::expected<std::unique_ptr<int>, Failure> make(int v, int* calls) {
  ++*calls;
  if (v < 0) return std::unexpected(Failure{"negative"});
  return std::make_unique<int>(v);
}

std::expected<int, Wrapped> doubled(int v, int* calls) {
  QIRO_TRY(p, make(v, calls));  // move-only values are moved out
  return *p * 2;
}

std::expected<void, Failure> check(int v) {
  if (v == 0) return std::unexpected(Failure{"zero"});
  return {};
}

std::expected<int, Failure> checked_sum(int a, int b, int* reached) {
  QIRO_TRY_VOID(check(a));
  ++*reached;
  // Puts the macro inside a nested block, where its return must still leave the whole function.
  if (b > 100) {
    QIRO_TRY_VOID(check(0));
  }
  ++*reached;
  return a + b;
}

TEST(Try, PassesTheValueOnOrReturnsTheErrorAfterOneEvaluation) {
  int calls = 0;
  auto ok = doubled(21, &calls);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  EXPECT_EQ(calls, 1);
  auto bad = doubled(-1, &calls);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "wrapped: negative");
  EXPECT_EQ(calls, 2);
}

TEST(Try, VoidFormStopsAtTheFirstError) {
  int reached = 0;
  EXPECT_EQ(checked_sum(1, 2, &reached).value(), 3);
  EXPECT_EQ(reached, 2);
  reached = 0;
  EXPECT_EQ(checked_sum(0, 2, &reached).error().text, "zero");
  EXPECT_EQ(reached, 0);
  reached = 0;
  // The first check passes and counts 1; then 200 > 100 enters the failing branch, so the second
  // increment is skipped.
  EXPECT_EQ(checked_sum(1, 200, &reached).error().text, "zero");
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace qiro
