#pragma once
// What code under test prints on its standard streams (GoogleTest tests only).

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace qiro::test {

// Runs `f` and returns what it wrote to standard output.
template <class F>
std::string printed(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// Runs `f` and returns what it wrote to standard error.
template <class F>
std::string printed_to_stderr(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  std::fflush(stderr);
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace qiro::test
