// Key phrases: the stored list and the expansion a note box runs after each keystroke.

#include "services/visits/key_phrases.h"

#include <gtest/gtest.h>

namespace {
const QString kGargle = QStringLiteral("Warm saline gargles three times a day");
const QList<KeyPhrase> kPhrases{{QStringLiteral("cough"), QStringLiteral("Dry cough")}, {QStringLiteral("gargle"), kGargle}};
}  // namespace

TEST(KeyPhrasesTest, TriggersAreNormalised)
{
    EXPECT_EQ(KeyPhrase::normaliseTrigger(QStringLiteral("  Gargle ")), QStringLiteral("gargle"));
    EXPECT_EQ(KeyPhrase::normaliseTrigger(QStringLiteral("gar gle")), QStringLiteral("gargle"));
    EXPECT_EQ(KeyPhrase::normaliseTrigger(QStringLiteral("\tGar\n\u00a0Gle\ufeff")), QStringLiteral("gargle"));
    EXPECT_EQ(KeyPhrase::normaliseTrigger(QStringLiteral(" \n ")), QString());
    EXPECT_FALSE((KeyPhrase{QStringLiteral("a"), QStringLiteral("  ")}.isUsable()));
    EXPECT_FALSE((KeyPhrase{QString(), QStringLiteral("text")}.isUsable()));
}

TEST(KeyPhrasesTest, TheStoredListKeepsUsablePhrasesInOrder)
{
    const QString stored = QStringLiteral(
        "[{\"trigger\":\" Gar Gle \",\"text\":\"Warm saline gargles three times a day\"},{\"trigger\":\"blank\",\"text\":\"   \"},"
        "\"x\",{\"text\":\"no trigger\"},{\"trigger\":12,\"text\":\" Twelve \"},{\"trigger\":\"gargle\",\"text\":\"Again\"}]");
    const QList<KeyPhrase> read = KeyPhrases::decode(stored);
    EXPECT_EQ(read, (QList<KeyPhrase>{{QStringLiteral("gargle"), kGargle},
                                      {QStringLiteral("12"), QStringLiteral(" Twelve ")},
                                      {QStringLiteral("gargle"), QStringLiteral("Again")}}));
    for (const char* unreadable : {"", "  ", "{}", "[", "\"gargle\"", "[1,2]"})
        EXPECT_TRUE(KeyPhrases::decode(QString::fromUtf8(unreadable)).isEmpty()) << unreadable;
    EXPECT_TRUE(KeyPhrases::decode(std::nullopt).isEmpty());

    EXPECT_EQ(KeyPhrases::encode({{QStringLiteral("b"), QStringLiteral("B \"q\"")}, {QStringLiteral("x"), QStringLiteral(" ")},
                                  {QStringLiteral("a"), QStringLiteral("A")}}),
              QStringLiteral("[{\"trigger\":\"b\",\"text\":\"B \\\"q\\\"\"},{\"trigger\":\"a\",\"text\":\"A\"}]"));
    EXPECT_EQ(KeyPhrases::encode({}), QStringLiteral("[]"));
}

TEST(KeyPhrasesTest, AListBeyondItsBoundIsNotRead)
{
    QList<KeyPhrase> many;
    for (int i = 0; many.size() < 9000; ++i)
        many.append({QStringLiteral("w%1").arg(i), QString(100, u'x')});
    const QString big = KeyPhrases::encode(many);
    ASSERT_GT(big.toUtf8().size(), KeyPhrases::kMaxStoredBytes);
    EXPECT_TRUE(KeyPhrases::decode(big).isEmpty());
    many.resize(many.size() / 2);
    EXPECT_EQ(KeyPhrases::decode(KeyPhrases::encode(many)).size(), many.size());
}

TEST(KeyPhrasesTest, ExpandReplacesTheTypedWordAndKeepsTheTypedBreak)
{
    struct Case {
        QString text;
        int cursor;  // -1: the end
        std::optional<std::pair<int, QString>> expected;
    };
    const QString before = QStringLiteral("Throat red. ");
    const Case cases[] = {
        // After a word and a space.
        {before + QStringLiteral(";gargle "), -1, std::make_pair(int(before.size() + kGargle.size() + 1), before + kGargle + u' ')},
        // At the start of the text, in capitals, ended by a line break, with text after the cursor.
        {QStringLiteral(";GARGLE\nnext"), 8, std::make_pair(int(kGargle.size() + 1), kGargle + QStringLiteral("\nnext"))},
        // After a line break.
        {QStringLiteral("a\n;cough "), -1, std::make_pair(12, QStringLiteral("a\nDry cough "))},
        // The semicolon right after a letter.
        {QStringLiteral("word;gargle "), -1, std::nullopt},
        // An inner space: the walk back meets it before any semicolon.
        {QStringLiteral("; gargle "), -1, std::nullopt},
        // No phrase has the word.
        {QStringLiteral(";garble "), -1, std::nullopt},
        // The semicolon followed directly by the space.
        {QStringLiteral("; "), -1, std::nullopt},
        // The character just typed is not a break; a tab is not one either.
        {QStringLiteral(";gargle"), -1, std::nullopt},
        {QStringLiteral(";gargle\t"), -1, std::nullopt},
        // No semicolon before the start of the text.
        {QStringLiteral("gargle "), -1, std::nullopt},
        // Cursor out of range.
        {QStringLiteral(";gargle "), 0, std::nullopt},
        {QStringLiteral(";gargle "), 9, std::nullopt},
        {QStringLiteral(";gargle "), -5, std::nullopt},
    };
    for (const Case& c : cases) {
        const int cursor = c.cursor == -1 ? int(c.text.size()) : c.cursor;
        EXPECT_EQ(KeyPhrases::expand(c.text, cursor, kPhrases), c.expected) << c.text.toStdString() << " @" << cursor;
    }
    EXPECT_FALSE(KeyPhrases::expand(QStringLiteral(";gargle "), 8, {}).has_value());
    // The first phrase of a repeated trigger wins; the text goes in exactly as stored.
    const auto twice = KeyPhrases::expand(QStringLiteral(";x "), 3, {{QStringLiteral("x"), QStringLiteral(" One ")},
                                                                     {QStringLiteral("x"), QStringLiteral("Two")}});
    EXPECT_EQ(twice, std::make_pair(6, QStringLiteral(" One  ")));
    // Positions are UTF-16 units: a surrogate pair before the phrase counts two.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80 ;cough ");
    EXPECT_EQ(KeyPhrases::expand(emoji, int(emoji.size()), kPhrases),
              std::make_pair(3 + 10, QString::fromUtf8("\xF0\x9F\x98\x80 Dry cough ")));
}
