// The send guardrails and the WhatsApp hand-off over one device's stored settings: the verdict
// table, counting before anything opens, the three links in order, and direct care.

#include "outreach_fixture.h"

#include "services/outreach/direct_care_authorization.h"
#include "services/outreach/messaging_consent_service.h"
#include "services/outreach/whatsapp_launcher.h"
#include "services/patients/patient_row_sql.h"
#include "services/registry/external_url_launcher.h"
#include "services/sync/messaging_send_log_codec.h"

#include <QUrl>

using namespace outreachtest;

namespace {

// The send log is one encoded value holding a day, the count for that day and the time of the last
// send in milliseconds.
const QString kSendLog = QStringLiteral("messaging_send_log_v1");
// The opt-out list is a JSON array of phones in their full digit form, such as "919876543210".
const QString kOptOut = QStringLiteral("messaging_opt_out_v1");

Instant utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return Instant::fromUtc(y, mo, d, h, mi, s).plusMillis(ms);
}

// The desktop's URL launcher as the tests see it: every URL asked for, answered per scheme and
// host (true by default).
class RecordingUrls final : public ExternalUrlLauncher {
public:
    bool openExternal(const QUrl& url) override
    {
        asked.append(url.toString(QUrl::FullyEncoded));
        const QString where = url.scheme() + QStringLiteral("://") + url.host();
        return !refused.contains(where);
    }
    QStringList asked;
    QSet<QString> refused;  // "https://web.whatsapp.com", "https://wa.me", "whatsapp://send"
};

// Runs the real consent service and launcher over the fixture's settings; only the opening of URLs
// is replaced. Tests set up a state by writing the two settings directly, then look at the
// verdict, the URLs asked for and the log left behind.
class GuardrailsTest : public OutreachTest {
protected:
    void SetUp() override
    {
        // Has to come first: the fixture's clock is copied into the dependencies just below.
        OutreachTest::SetUp();
        MessagingConsentService::Dependencies deps;
        // Looked up on each call instead of being held, so the service uses whichever store the
        // fixture has at that moment.
        deps.limits = [this]() -> MessagingLimitsStore* { return out->limits.get(); };
        deps.clock = clock;
        consent = std::make_shared<MessagingConsentService>(deps);
        urls = std::make_shared<RecordingUrls>();
        WhatsAppLauncher::Dependencies ld;
        ld.consent = [this]() -> MessagingConsentService& { return *consent; };
        ld.urls = urls;
        launcher = std::make_unique<WhatsAppLauncher>(ld);
    }
    // Writes the setting as given, without going through the consent service, so a test can also
    // plant text that is not valid JSON.
    void store(const QString& key, const QString& value) { PatientRowSql::putSetting(*device->db, key, value); }
    void storeLog(const QString& day, qint64 count, Instant last)
    {
        store(kSendLog, MessagingSendLogCodec::encode({day, count, last.millis()}));
    }

    std::shared_ptr<MessagingConsentService> consent;
    std::shared_ptr<RecordingUrls> urls;
    std::unique_ptr<WhatsAppLauncher> launcher;
};

}  // namespace

TEST_F(GuardrailsTest, VerdictsFollowTheListThenTheCapThenTheGap)
{
    const QString phone = QStringLiteral("9876543210");
    // The opt-out list decides first, so a listed phone stays optedOut even with a full or
    // unreadable log. The cap is reached at 150, so 149 still allows one more, and a count from
    // another day is ignored. The gap ends at exactly 4,000 ms and does depend on the previous
    // day: sends at 23:59:59 and 00:00:02 are 3 s apart and too soon. A last send later than now
    // gives no usable gap, so it blocks.
    const struct {
        const char* name;
        Instant now;
        std::optional<QString> log;  // none: no stored log
        std::optional<QString> optOut;
        MessagingSendVerdict verdict;
    } cases[] = {
        {"nothing stored", utc(2026, 2, 5, 10), std::nullopt, std::nullopt, MessagingSendVerdict::allowed},
        {"149 today", utc(2026, 2, 5, 10),
         MessagingSendLogCodec::encode({QStringLiteral("2026-02-05"), 149, utc(2026, 2, 5, 9).millis()}), std::nullopt,
         MessagingSendVerdict::allowed},
        {"150 today", utc(2026, 2, 5, 10),
         MessagingSendLogCodec::encode({QStringLiteral("2026-02-05"), 150, utc(2026, 2, 5, 9).millis()}), std::nullopt,
         MessagingSendVerdict::dailyCapReached},
        {"150 yesterday", utc(2026, 2, 5, 10),
         MessagingSendLogCodec::encode({QStringLiteral("2026-02-04"), 150, utc(2026, 2, 4, 23).millis()}), std::nullopt,
         MessagingSendVerdict::allowed},
        {"3,999 ms", utc(2026, 2, 5, 10, 0, 3, 999),
         MessagingSendLogCodec::encode({QStringLiteral("2026-02-05"), 3, utc(2026, 2, 5, 10).millis()}), std::nullopt,
         MessagingSendVerdict::tooSoon},
        {"4,000 ms", utc(2026, 2, 5, 10, 0, 4),
         MessagingSendLogCodec::encode({QStringLiteral("2026-02-05"), 3, utc(2026, 2, 5, 10).millis()}), std::nullopt,
         MessagingSendVerdict::allowed},
        {"across midnight", utc(2026, 2, 6, 0, 0, 2),
         MessagingSendLogCodec::encode({QStringLiteral("2026-02-05"), 7, utc(2026, 2, 5, 23, 59, 59).millis()}),
         std::nullopt, MessagingSendVerdict::tooSoon},
        {"last send in the future", utc(2026, 2, 5, 10),
         MessagingSendLogCodec::encode({QStringLiteral("2026-02-05"), 1, utc(2026, 2, 5, 11).millis()}), std::nullopt,
         MessagingSendVerdict::consentUnavailable},
        {"log unreadable", utc(2026, 2, 5, 10), QStringLiteral("{not json"), std::nullopt,
         MessagingSendVerdict::consentUnavailable},
        {"opted out, log unreadable", utc(2026, 2, 5, 10), QStringLiteral("{not json"),
         QStringLiteral("[\"919876543210\"]"), MessagingSendVerdict::optedOut},
        {"opt-out list unreadable", utc(2026, 2, 5, 10), std::nullopt, QStringLiteral("[oops"),
         MessagingSendVerdict::consentUnavailable},
        {"opted out, cap reached", utc(2026, 2, 5, 10),
         MessagingSendLogCodec::encode({QStringLiteral("2026-02-05"), 150, utc(2026, 2, 5, 9).millis()}),
         QStringLiteral("[\"919876543210\"]"), MessagingSendVerdict::optedOut},
    };
    for (const auto& c : cases) {
        // Clears both settings for each row, since a row without a value would otherwise inherit
        // the one stored by an earlier row.
        PatientRowSql::removeSetting(*device->db, kSendLog);
        PatientRowSql::removeSetting(*device->db, kOptOut);
        if (c.log)
            store(kSendLog, *c.log);
        if (c.optOut)
            store(kOptOut, *c.optOut);
        clock->set(c.now);
        // The phone is passed with ten digits while the list holds it with 91 in front, so a match
        // needs the number to be normalised before the lookup.
        EXPECT_EQ(consent->evaluate(phone), c.verdict) << c.name;
    }
    // A phone that cannot be read and a closed database fail closed.
    PatientRowSql::removeSetting(*device->db, kSendLog);
    PatientRowSql::removeSetting(*device->db, kOptOut);
    EXPECT_EQ(consent->evaluate(QStringLiteral("call me")), MessagingSendVerdict::consentUnavailable);
    EXPECT_EQ(consent->evaluate(QStringLiteral("12345")), MessagingSendVerdict::consentUnavailable);
    // Nothing is stored now, and the first row of the table showed that this phone is then
    // allowed, so the closed database alone causes the refusal.
    device->open = false;
    EXPECT_EQ(consent->evaluate(phone), MessagingSendVerdict::consentUnavailable);
}

TEST_F(GuardrailsTest, OptOutStandingAndChangesReadAndWriteTheCanonicalList)
{
    store(kOptOut, QStringLiteral("[oops"));
    EXPECT_FALSE(consent->isOptedOut(QStringLiteral("   ")));  // no number: nothing read, nothing blocked
    EXPECT_THROW(consent->isOptedOut(QStringLiteral("9876543210")), MessagingConsentUnavailable);
    EXPECT_THROW(consent->isOptedOut(QStringLiteral("ravi")), MessagingConsentUnavailable);
    // A change has to read the old list first. Taking broken text for an empty list would
    // overwrite whatever opt-outs it held.
    EXPECT_THROW(consent->optOut(QStringLiteral("9876543210")), MessagingConsentUnavailable);
    EXPECT_EQ(out->setting(kOptOut), QStringLiteral("[oops"));  // a failed write leaves the value
    PatientRowSql::removeSetting(*device->db, kOptOut);

    // Spaces, dashes and the plus sign are dropped here; in the next call the leading 0 gives way
    // to 91. Both give 919876543210, so the list keeps one entry.
    consent->optOut(QStringLiteral("+91 98765-43210"));
    consent->optOut(QStringLiteral("098765 43210"));  // the same phone: the same value rewritten
    EXPECT_EQ(out->setting(kOptOut), QStringLiteral("[\"919876543210\"]"));
    EXPECT_EQ(device->outbox(QStringLiteral("setting"), QStringLiteral("upsert")), 2);
    EXPECT_TRUE(consent->isOptedOut(QStringLiteral("9876543210")));
    // The same question asked through a database handle supplied by the caller gives the same
    // answer.
    EXPECT_TRUE(consent->isOptedOut(QStringLiteral("9876543210"), device->db.get()));
    consent->allowAgain(QStringLiteral("9123456780"));  // not listed: rewritten all the same
    EXPECT_EQ(device->outbox(QStringLiteral("setting"), QStringLiteral("upsert")), 3);
    consent->allowAgain(QStringLiteral("9876543210"));
    EXPECT_EQ(out->setting(kOptOut), QStringLiteral("[]"));
    consent->optOut(QStringLiteral(" "));  // blank: nothing changes
    // Two opt-outs and two calls to allowAgain make four; the blank number added none.
    EXPECT_EQ(device->outbox(QStringLiteral("setting"), QStringLiteral("upsert")), 4);
    // The list is readable at this point, so the phone alone is the reason for the exception.
    EXPECT_THROW(consent->allowAgain(QStringLiteral("abc")), MessagingConsentUnavailable);
    out->current = false;  // the database was rebound meanwhile
    EXPECT_THROW(consent->optOut(QStringLiteral("9876543210")), MessagingConsentUnavailable);
}

TEST_F(GuardrailsTest, OneNumberWrittenThreeWaysOpensOneLinkPhone)
{
    // Ten digits, with or without a leading 0, get 91 in front, while a number written with its
    // own country code keeps it. Letters make a number invalid instead of being stripped, which
    // would leave other digits to be dialled.
    const struct {
        const char* stored;
        const char* linkPhone;  // empty: invalidPhone
    } phones[] = {
        {"98765 43210", "919876543210"},   {"098765 43210", "919876543210"}, {"+91 98765-43210", "919876543210"},
        {"+44 20 7946 0018", "442079460018"}, {"98765abc10", ""},           {"12345", ""},
        {"", ""},
    };
    Instant t = utc(2026, 2, 5, 6);
    for (const auto& p : phones) {
        const QString stored = QString::fromLatin1(p.stored);
        EXPECT_EQ(WhatsAppLauncher::formatPhone(stored), QString::fromLatin1(p.linkPhone)) << p.stored;
        urls->asked.clear();
        // Five seconds between rows is more than the four-second gap, so no row is refused because
        // of the one before it.
        t = t.plusSeconds(5);
        clock->set(t);
        // Taken as raw text, so a rewritten time of last send would be noticed as well as a
        // changed count.
        const auto before = out->setting(kSendLog);
        const auto result = launcher->launchWithResult(QStringLiteral("Hi"), stored);
        if (*p.linkPhone) {
            EXPECT_EQ(result.outcome, WhatsAppLaunchOutcome::opened) << p.stored;
            ASSERT_EQ(urls->asked.size(), 1) << p.stored;
            EXPECT_EQ(urls->asked[0], QStringLiteral("https://web.whatsapp.com/send?phone=") + QString::fromLatin1(p.linkPhone)
                                          + QStringLiteral("&text=Hi"));
        } else {
            EXPECT_EQ(result.outcome, WhatsAppLaunchOutcome::invalidPhone) << p.stored;
            EXPECT_TRUE(urls->asked.isEmpty());
            EXPECT_EQ(out->setting(kSendLog), before) << "nothing counted for " << p.stored;
        }
    }
    // Four of the seven numbers are valid and each was counted once. All the sends fall within one
    // day, so the count never starts again.
    EXPECT_EQ(MessagingSendLogCodec::decode(out->setting(kSendLog)).count, 4);
}

TEST_F(GuardrailsTest, TheSendIsCountedBeforeTheLinksAndTheLinksAreTriedInOrder)
{
    clock->set(utc(2026, 2, 5, 6));
    // Mixes characters that must be escaped with ones that must not. The space becomes %20 and not
    // a plus, the line break %0A and the ampersand %26, which would otherwise end the text
    // parameter early. Parentheses, the asterisk, the tilde, the apostrophe and the exclamation
    // mark stay as they are.
    const QString message = QStringLiteral("नमस्ते Ravi & family,\nsee you (5*) at 10:30 ~ 'ok'!");
    const QString encoded = QStringLiteral(
        "%E0%A4%A8%E0%A4%AE%E0%A4%B8%E0%A5%8D%E0%A4%A4%E0%A5%87%20Ravi%20%26%20family%2C%0Asee%20you%20(5*)%20at%2010%3A30%20~%20'ok'!");
    EXPECT_EQ(WhatsAppLauncher::encodeComponent(message), encoded);

    // The web link is refused and the second one opens, so the app link must not be tried: two
    // URLs are asked for, not three.
    urls->refused = {QStringLiteral("https://web.whatsapp.com")};
    EXPECT_EQ(launcher->launchWithResult(message, QStringLiteral("9876543210")).outcome, WhatsAppLaunchOutcome::opened);
    EXPECT_EQ(urls->asked, (QStringList{QStringLiteral("https://web.whatsapp.com/send?phone=919876543210&text=") + encoded,
                                        QStringLiteral("https://wa.me/919876543210?text=") + encoded}));

    urls->asked.clear();
    urls->refused = {QStringLiteral("https://web.whatsapp.com"), QStringLiteral("https://wa.me"), QStringLiteral("whatsapp://send")};
    // Exactly four seconds after the first send, the earliest moment at which the gap lets another
    // through.
    clock->set(utc(2026, 2, 5, 6, 0, 4));
    EXPECT_EQ(launcher->launchWithResult(message, QStringLiteral("9876543210")).outcome, WhatsAppLaunchOutcome::openFailed);
    // Stops the test here if a link is missing, because the next line reads the third entry.
    ASSERT_EQ(urls->asked.size(), 3);
    EXPECT_EQ(urls->asked[2], QStringLiteral("whatsapp://send?phone=919876543210&text=") + encoded);
    // Counted although nothing opened.
    EXPECT_EQ(MessagingSendLogCodec::decode(out->setting(kSendLog)),
              (MessagingSendLogState{QStringLiteral("2026-02-05"), 2, utc(2026, 2, 5, 6, 0, 4).millis()}));

    // Refused by the verdict: nothing counted, nothing opened.
    urls->asked.clear();
    urls->refused.clear();
    // One second after the attempt that opened nothing. That attempt was counted, so it starts the
    // gap like any other send.
    clock->set(utc(2026, 2, 5, 6, 0, 5));
    EXPECT_EQ(launcher->launchWithResult(message, QStringLiteral("9876543210")).outcome, WhatsAppLaunchOutcome::tooSoon);
    EXPECT_TRUE(urls->asked.isEmpty());

    // The count fails (the database was rebound after the verdict): nothing opens.
    clock->set(utc(2026, 2, 5, 6, 1));
    // A minute has passed, so the verdict itself still allows the send and only the counting
    // fails. Stopping there keeps a message from going out that the cap would not know about.
    out->current = false;
    EXPECT_EQ(launcher->launchWithResult(message, QStringLiteral("9876543210")).outcome,
              WhatsAppLaunchOutcome::consentUnavailable);
    EXPECT_TRUE(urls->asked.isEmpty());
    EXPECT_EQ(MessagingSendLogCodec::decode(out->setting(kSendLog)).count, 2);
}

TEST_F(GuardrailsTest, DirectCareSkipsListCapAndGapForItsOwnNumberOnly)
{
    clock->set(utc(2026, 2, 5, 10));
    // Sets up every ordinary reason to refuse at once: the phone is listed, the day's count is at
    // 150 and the last send was one second ago.
    store(kOptOut, QStringLiteral("[\"919876543210\"]"));
    storeLog(QStringLiteral("2026-02-05"), 150, utc(2026, 2, 5, 9, 59, 59));
    // Kept as raw text, so the later comparison shows that direct care changed neither the count
    // nor the time of the last send.
    const QString log = *out->setting(kSendLog);

    EXPECT_EQ(launcher->launchWithResult(QStringLiteral("Hi"), QStringLiteral("9876543210")).outcome,
              WhatsAppLaunchOutcome::optedOut);
    const auto care = DirectCareAuthorization::forPhone(QStringLiteral("+91 98765 43210"));
    // The result is empty for a phone that cannot be read, so it has to be checked before
    // care->phone() is used.
    ASSERT_TRUE(care);
    EXPECT_EQ(care->phone(), QStringLiteral("919876543210"));
    // The authorization and the stored phone are written differently but both normalise to
    // 919876543210, and that form is what has to match.
    EXPECT_EQ(launcher->launchWithResult(QStringLiteral("Hi"), QStringLiteral("09876543210"), care).outcome,
              WhatsAppLaunchOutcome::opened);
    EXPECT_EQ(out->setting(kSendLog), log);  // not counted

    // An authorization for another number ends in invalidPhone. It does not fall back to the
    // ordinary checks, which would have answered optedOut for this phone.
    const auto other = DirectCareAuthorization::forPhone(QStringLiteral("9123456780"));
    urls->asked.clear();
    EXPECT_EQ(launcher->launchWithResult(QStringLiteral("Hi"), QStringLiteral("9876543210"), other).outcome,
              WhatsAppLaunchOutcome::invalidPhone);
    EXPECT_TRUE(urls->asked.isEmpty());
    EXPECT_FALSE(DirectCareAuthorization::forPhone(QStringLiteral("not a phone")));
}

TEST(WhatsAppLauncherTexts, EveryOutcomeHasItsSentence)
{
    // Pairs each outcome with the exact sentence it gives, so a change of wording has to be made
    // here as well.
    const std::pair<WhatsAppLaunchOutcome, const char*> sentences[] = {
        {WhatsAppLaunchOutcome::opened, "WhatsApp opened."},
        {WhatsAppLaunchOutcome::optedOut, "Messaging is blocked: this patient opted out."},
        {WhatsAppLaunchOutcome::consentUnavailable, "Messaging is blocked: consent storage is unavailable."},
        {WhatsAppLaunchOutcome::tooSoon, "Messaging is paused briefly to protect the clinic number."},
        {WhatsAppLaunchOutcome::dailyCapReached, "Today's messaging limit has been reached."},
        {WhatsAppLaunchOutcome::invalidPhone, "No valid WhatsApp phone number is saved."},
        {WhatsAppLaunchOutcome::openFailed, "WhatsApp could not be opened on this device."},
    };
    for (const auto& [outcome, sentence] : sentences)
        EXPECT_EQ(WhatsAppLauncher::outcomeMessage(outcome), QString::fromUtf8(sentence));
    // Only the host is set, with no consent service or URL launcher, since building the link
    // neither checks nor opens anything. The phone is normalised as for a send, and the fixed text
    // is escaped in the same way, with %2C for the comma.
    WhatsAppLauncher::Dependencies deps;
    deps.hosts.clickToChat = QStringLiteral("chat.example.test");
    EXPECT_EQ(WhatsAppLauncher(deps).bookingLink(QStringLiteral("+91 98765 43210")),
              QStringLiteral("https://chat.example.test/919876543210?text=Hi%2C%20I%20want%20to%20book%20an%20appointment"));
}
