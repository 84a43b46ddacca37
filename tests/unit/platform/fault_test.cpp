#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/fault.h"

namespace zr {
namespace {

TEST(Fault, FailsExactlyTheArmedCallOnce) {
    fault::Scope scope(3);
    EXPECT_FALSE(fault::hit());
    EXPECT_FALSE(fault::hit());
    EXPECT_TRUE(fault::hit());
    EXPECT_FALSE(fault::hit());
    EXPECT_EQ(fault::calls(), 4u);
}

TEST(Fault, DisarmedNeverFails) {
    fault::disarm();
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(fault::hit());
    }
}

TEST(Status, MessageCarriesKindDetailAndOsCode) {
    Status by_default;
    EXPECT_TRUE(by_default.ok());
    Status failed(ErrorKind::kIo, "creating a.zip", 5);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.message(), "i/o error: creating a.zip (os error 5)");
}

}  // namespace
}  // namespace zr
