#pragma once

// The one short form for passing a failure up: `ZARVO_TRY(expression)` evaluates a
// `std::expected`; on an error it returns that error, unchanged, from the enclosing function
// (whose result must be a `std::expected` with the same error type); otherwise it gives the value
// (nothing for `std::expected<void, E>`):
//
//     auto bytes = ZARVO_TRY(read_whole_file(path));
//     ZARVO_TRY(write_atomic(target, bytes));
//
// A GNU statement expression, which GCC and Clang both accept.

#include <expected>
#include <utility>

#define ZARVO_TRY(...)                                                                             \
    ({                                                                                             \
        auto&& zarvo_try_result = (__VA_ARGS__);                                                   \
        if (!zarvo_try_result) {                                                                   \
            return std::unexpected(std::move(zarvo_try_result).error());                           \
        }                                                                                          \
        std::move(zarvo_try_result).value();                                                       \
    })
