#pragma once
// Error propagation for std::expected: inside a function that itself returns
// a std::expected, evaluate a fallible call and either go on with its value or
// return its error at once. The caller's error type must be constructible
// from the callee's.
//
//   QIRO_TRY(file, open_file(path));   // declares `file`, the value
//   QIRO_TRY_VOID(file.sync());        // for calls that yield no value
//
// In a coroutine use QIRO_CO_TRY / QIRO_CO_TRY_VOID (co_return).

#include <expected>
#include <utility>

#define QIRO_TRY_CONCAT_INNER(a, b) a##b
#define QIRO_TRY_CONCAT(a, b) QIRO_TRY_CONCAT_INNER(a, b)

// Declares `name` holding the value of `expr`, or returns the error of `expr`.
#define QIRO_TRY(name, expr)                                                   \
  auto name##_result = (expr);                                                 \
  if (!name##_result) return std::unexpected(std::move(name##_result).error()); \
  auto name = std::move(*name##_result)

// Evaluates `expr` for its success only, or returns its error.
#define QIRO_TRY_VOID(expr)                                                         \
  if (auto QIRO_TRY_CONCAT(qiro_try_, __LINE__) = (expr);                           \
      !QIRO_TRY_CONCAT(qiro_try_, __LINE__))                                        \
  return std::unexpected(std::move(QIRO_TRY_CONCAT(qiro_try_, __LINE__)).error()); \
  else static_cast<void>(0)

#define QIRO_CO_TRY(name, expr)                                                       \
  auto name##_result = (expr);                                                        \
  if (!name##_result) co_return std::unexpected(std::move(name##_result).error()); \
  auto name = std::move(*name##_result)

#define QIRO_CO_TRY_VOID(expr)                                                       \
  if (auto QIRO_TRY_CONCAT(qiro_try_, __LINE__) = (expr);                            \
      !QIRO_TRY_CONCAT(qiro_try_, __LINE__))                                         \
  co_return std::unexpected(std::move(QIRO_TRY_CONCAT(qiro_try_, __LINE__)).error()); \
  else static_cast<void>(0)
