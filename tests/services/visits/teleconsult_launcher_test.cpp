/*
 * Checks how a stored phone number and a consultation mode become an opened link, and which
 * outcome the caller gets back. The tests replace the system's URL opener with one that records
 * each URL and answers as told, so nothing really opens. That one recorder is shared by the
 * dialler path and the WhatsApp path, so its list shows every attempt in order.
 */
#include "services/outreach/whatsapp_launcher.h"
#include "services/registry/external_url_launcher.h"
#include "services/visits/teleconsult_launcher.h"

#include <QStringList>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

class Urls final : public ExternalUrlLauncher {
public:
    bool openExternal(const QUrl& url) override
    {
        // Recorded fully percent-encoded, because the message check searches this text for an
        // encoded sentence; Qt's default form would decode some characters.
        opened.append(url.toString(QUrl::FullyEncoded));
        return answer;
    }
    QStringList opened;
    bool answer = true;
};

TEST(TeleconsultLauncher, OpeningLinesAndTheDiallersUri)
{
    EXPECT_EQ(TeleconsultLauncher::openingLine(QStringLiteral("  "), ConsultationMode::text),
              QStringLiteral("Your doctor here, about your consultation. Please tell me how you have been."));
    EXPECT_EQ(TeleconsultLauncher::openingLine(QStringLiteral(" Dr. Iyer "), ConsultationMode::audio),
              QStringLiteral("Dr. Iyer here. I am about to call you about your consultation."));
    EXPECT_TRUE(TeleconsultLauncher::openingLine(QStringLiteral("Dr. Iyer"), ConsultationMode::inPerson).isEmpty());

    struct Case {
        const char* stored;
        const char* uri;
    };
    // Ten digits get +91 in front, a leading trunk 0 is replaced by it, and twelve digits starting
    // with 91 only gain the plus. A number with its own plus keeps its country code and loses its
    // spaces. Letters, too few digits or no text give an empty URI.
    for (const Case& c : {Case{"9876543210", "tel:+919876543210"}, Case{"09876543210", "tel:+919876543210"},
                          Case{"919876543210", "tel:+919876543210"}, Case{"+44 20 7946 0958", "tel:+442079460958"},
                          Case{"98765abc10", ""}, Case{"12345", ""}, Case{"", ""}})
        EXPECT_EQ(TeleconsultLauncher::telUri(QString::fromLatin1(c.stored)), QString::fromLatin1(c.uri)) << c.stored;
}

TEST(TeleconsultLauncher, OutcomesOfCallingAndMessaging)
{
    auto urls = std::make_shared<Urls>();
    auto whatsApp = std::make_shared<WhatsAppLauncher>(WhatsAppLauncher::Dependencies{nullptr, urls, {}});
    // The lambda captures the shared pointer by value, so the reference it returns stays valid as
    // long as the launcher holds the lambda.
    TeleconsultLauncher launcher({[whatsApp]() -> WhatsAppLauncher& { return *whatsApp; }, urls});

    EXPECT_EQ(launcher.callWithResult(QStringLiteral("9876543210")).outcome, WhatsAppLaunchOutcome::opened);
    EXPECT_EQ(urls->opened, QStringList{QStringLiteral("tel:+919876543210")});
    EXPECT_EQ(launcher.callWithResult(QStringLiteral("98765abc10")).outcome, WhatsAppLaunchOutcome::invalidPhone);
    EXPECT_EQ(launcher.messageWithResult(QStringLiteral("Dr"), ConsultationMode::video, QStringLiteral("123")).outcome,
              WhatsAppLaunchOutcome::invalidPhone);
    EXPECT_EQ(launcher.messageWithResult(QStringLiteral("Dr"), ConsultationMode::inPerson, QStringLiteral("9876543210")).outcome,
              WhatsAppLaunchOutcome::openFailed);
    EXPECT_EQ(urls->opened.size(), 1) << "neither an invalid phone nor an in-person visit opens anything";

    // Direct care: the video message opens without the consent service (none is installed here).
    EXPECT_EQ(launcher.messageWithResult(QStringLiteral("Dr. Iyer"), ConsultationMode::video, QStringLiteral("9876543210")).outcome,
              WhatsAppLaunchOutcome::opened);
    ASSERT_EQ(urls->opened.size(), 2);
    EXPECT_TRUE(urls->opened.at(1).contains(WhatsAppLauncher::encodeComponent(
        QStringLiteral("Dr. Iyer here. Ready for your video consultation whenever you are."))));

    // The number is still valid, so openFailed now comes from the opener's refusal and not from
    // the phone check.
    urls->answer = false;
    EXPECT_EQ(launcher.callWithResult(QStringLiteral("9876543210")).outcome, WhatsAppLaunchOutcome::openFailed);
}

}  // namespace
