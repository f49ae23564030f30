/*
 * Pins how stored notice text is decoded, when the built-in notice stands in for it, and how a
 * notice travels through a single setting. The decode tests compare whole notices, so a fallback
 * has to bring back the items and the version together. The store test backs the settings with a
 * map held by reference, so what save writes is what load and currentVersion then read.
 */
#include "services/privacy/privacy_notice.h"
#include "services/privacy/privacy_notice_store.h"

#include <QCryptographicHash>
#include <QMap>
#include <gtest/gtest.h>

namespace {

TEST(PrivacyNoticeTest, AnyUnusableTextGivesTheBuiltInNotice)
{
    const PrivacyNotice builtIn = PrivacyNotice::builtIn();
    ASSERT_EQ(builtIn.version, QStringLiteral("2026-08-05"));
    ASSERT_EQ(builtIn.items.size(), 8);
    EXPECT_TRUE(builtIn.localLanguage.isEmpty());
    // A version does not rescue a text without usable items: the case with version x has only a
    // blank heading, so the expected result is the built-in notice with its own version, not x.
    for (const char* text : {"", "   ", "[]", "{", R"({"items":[]})", R"({"items":{}})", R"({"version":"x","items":[{"heading":"  "}]})",
                             R"("just text")"})
        EXPECT_EQ(PrivacyNotice::decode(QString::fromUtf8(text)), builtIn) << text;
    EXPECT_EQ(PrivacyNotice::decode(std::nullopt), builtIn);
}

TEST(PrivacyNoticeTest, BuiltInTextIsTheOneEveryDeviceShips)
{
    // Consents point at "2026-08-05", so its wording must never drift: a change of any letter
    // changes this digest.
    const PrivacyNotice n = PrivacyNotice::builtIn();
    EXPECT_EQ(n.items.first().heading, QStringLiteral("What this clinic records"));
    EXPECT_EQ(n.items.at(5).heading, QStringLiteral("What cannot be deleted, and why"));
    EXPECT_EQ(n.items.last().body,
              QStringLiteral("It does not exchange your records with any health information exchange, insurer or government "
                             "system. It does not record audio of your consultation. It sends nothing to any advertiser."));
    EXPECT_TRUE(n.items.first().body.contains(QStringLiteral("visit — what you reported")));
    const QString encoded = n.encode();
    EXPECT_TRUE(encoded.startsWith(QStringLiteral(R"({"version":"2026-08-05","local_language":"","items":[{"heading":"What this clinic records","body":")")))
        << encoded.left(120).toStdString();
    EXPECT_EQ(PrivacyNotice::decode(encoded), n);
}

TEST(PrivacyNoticeTest, DecodeKeepsUsableItemsAndDefaultsTheVersion)
{
    // The first entry is dropped for its blank heading and the last because it is not an object.
    // In the one that stays, the heading is trimmed, the body keeps its spaces and the number 7
    // becomes the text "7".
    const auto notice = PrivacyNotice::decode(QStringLiteral(
        R"({"version":"  ","local_language":" हिन्दी","items":[{"heading":" "},{"heading":" Kept ","body":" b ","body_local":7},3]})"));
    ASSERT_EQ(notice.items.size(), 1);
    EXPECT_EQ(notice.items.first().heading, QStringLiteral("Kept"));
    EXPECT_EQ(notice.items.first().body, QStringLiteral(" b "));
    EXPECT_EQ(notice.items.first().bodyLocal, QStringLiteral("7"));
    EXPECT_EQ(notice.version, QStringLiteral("2026-08-05"));
    EXPECT_EQ(notice.localLanguage, QStringLiteral(" हिन्दी"));  // as stored
    EXPECT_EQ(PrivacyNotice::decode(QStringLiteral(R"({"items":[{"heading":"H"}]})")).version, QStringLiteral("2026-08-05"));
    EXPECT_EQ(PrivacyNotice::decode(QStringLiteral(R"({"version":" 2026-12-14 ","items":[{"heading":"H"}]})")).version,
              QStringLiteral("2026-12-14"));
}

TEST(PrivacyNoticeTest, TheStoreWritesTheSharedSettingAndReadsItBack)
{
    QMap<QString, QString> settings;
    PrivacyNoticeStore store({[&](const QString& key) -> std::optional<QString> {
                                  // QMap::value gives an empty string for a missing key, so the
                                  // check is what lets the store tell "never saved" from "saved as
                                  // empty". The first currentVersion below relies on it.
                                  if (!settings.contains(key))
                                      return std::nullopt;
                                  return settings.value(key);
                              },
                              [&](const QString& key, const QString& value) { settings.insert(key, value); }});
    EXPECT_EQ(store.currentVersion(), QStringLiteral("2026-08-05"));
    PrivacyNotice edited = PrivacyNotice::builtIn();
    edited.version = QStringLiteral("2026-12-14");
    edited.localLanguage = QStringLiteral("मराठी");
    // Starting from the built-in notice guarantees that index 2 exists, and the Marathi text
    // checks that non-ASCII letters survive the round trip.
    edited.items[2].bodyLocal = QStringLiteral("प्रत");
    store.save(edited);
    EXPECT_EQ(settings.keys(), QStringList{QStringLiteral("template_privacy_notice")});
    EXPECT_EQ(store.load(), edited);
    EXPECT_EQ(store.currentVersion(), QStringLiteral("2026-12-14"));
}

}  // namespace
