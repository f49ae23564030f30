/*
 * Checks that an error's type name comes from the object actually thrown, whether it is given as
 * an exception_ptr or as a std::exception reference.
 */
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace {

TEST(HalvyraErrorTypeName, NamesOursByTypeTheLibrarysAsWrittenAndAnythingElseUnknown)
{
    // An exception_ptr can also carry a thrown int, which has no std::exception base to ask.
    const struct {
        std::exception_ptr failure;
        const char* name;
    } cases[] = {
        {std::make_exception_ptr(StateError(QStringLiteral("drive_flush_failed"))), "StateError"},
        {std::make_exception_ptr(std::bad_alloc()), "std::bad_alloc"},
        {std::make_exception_ptr(std::out_of_range("row")), "std::out_of_range"},
        {std::make_exception_ptr(42), "unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HalvyraError::typeNameOf(c.failure), QString::fromLatin1(c.name));
    const std::runtime_error plain("disk");
    EXPECT_EQ(HalvyraError::typeNameOf(plain), QStringLiteral("std::runtime_error"));
    // The cast hides the static type, so the name must come from the dynamic one.
    const StateError ours(QStringLiteral("x"));
    EXPECT_EQ(HalvyraError::typeNameOf(static_cast<const std::exception&>(ours)), QStringLiteral("StateError"));
}

}  // namespace
