/*
 * Types digits into a line edit that carries the validator and checks that the slashes appear by
 * themselves, that the cursor ends up behind the text, and that a ninth digit changes nothing.
 */
#include "widgets/date_slash_validator.h"

#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

namespace {
TEST(DateSlashValidator, LineEditShowsTypedDigitsAsDayMonthYear)
{
    QLineEdit field;
    DateSlashValidator validator;
    field.setValidator(&validator);
    QTest::keyClicks(&field, QStringLiteral("12052024"));
    EXPECT_EQ(field.text(), QStringLiteral("12/05/2024"));
    EXPECT_EQ(field.cursorPosition(), 10);
    QTest::keyClicks(&field, QStringLiteral("9"));
    EXPECT_EQ(field.text(), QStringLiteral("12/05/2024"));

    field.clear();
    QTest::keyClicks(&field, QStringLiteral("123"));
    EXPECT_EQ(field.text(), QStringLiteral("12/3"));
    EXPECT_EQ(field.cursorPosition(), 4);
}
}  // namespace
