// QUILLON_TRY: evaluates an `Expected` expression; on failure returns its error
// from the enclosing function, otherwise yields the value.
#pragma once

#include <utility>

#define QUILLON_TRY(...) QUILLON_TRY_NAMED(QUILLON_TRY_CONCAT(quillon_try_, __COUNTER__), __VA_ARGS__)
#define QUILLON_TRY_CONCAT(a, b) QUILLON_TRY_CONCAT_(a, b)
#define QUILLON_TRY_CONCAT_(a, b) a##b
#define QUILLON_TRY_NAMED(result, ...)                                \
  __extension__({                                                     \
    auto&& result = (__VA_ARGS__);                                    \
    if (!result) return std::unexpected(std::move(result).error());   \
    std::move(result).value();                                        \
  })
