// The tests' check of a Status that a call gives: ok, or the failure's message beside the call.
#pragma once

#include <gtest/gtest.h>

#include "platform/error.h"

namespace zr {

// ASSERT_TRUE(is_ok(f())) fails with f's message. A variable is checked as x.ok() << x.message().
inline ::testing::AssertionResult is_ok(const Status& checked) {
    if (checked.ok()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << checked.message();
}

}  // namespace zr
