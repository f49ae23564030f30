// The recall and referral message setups over the database service's encrypted clinic database:
// what each stores, where the picked image goes and when, and how each is reached.

#include "screens/messaging/messaging_screens_fixture.h"
#include "screens/messaging/recall_message_setup_screen.h"
#include "screens/messaging/recall_rules_screen.h"
#include "screens/messaging/refer_message_setup_screen.h"
#include "screens/messaging/whatsapp_recall_five_star_screen.h"
#include "services/outreach/whatsapp_launcher.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QCryptographicHash>
#include <QImage>

namespace {

class MessageSetupScreensTest : public MessagingScreensFixture {
protected:
    QString dataRoot() { return service->clinicalDataRoot().resolveClinicalDataRoot(); }
    // A picture of `width` by `height` at `path`, answered.
    QString picture(const QString& name, int width, int height, QColor colour)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(colour);
        const QString path = dir.filePath(name);
        EXPECT_TRUE(image.save(path));
        return path;
    }
    static QByteArray digest(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
    }
    std::optional<QString> setting(const QString& key) { return service->getSetting(key); }
    // The visible buttons of a screen, by label.
    static QStringList buttons(QWidget* screen)
    {
        QStringList out;
        for (auto* b : screen->findChildren<ClinicalButton*>())
            if (b->isVisibleTo(screen) && !b->label().isEmpty())
                out << b->label();
        return out;
    }
    // A page's former content leaves the page at a rebuild, so every button found is current.
    static void press(QWidget* screen, const QString& label)
    {
        for (auto* b : screen->findChildren<ClinicalButton*>())
            if (b->label() == label) {
                b->click();
                return;
            }
        ADD_FAILURE() << "no button " << label.toStdString();
    }
    template <class Screen>
    static void settle(Screen* screen, const std::function<void()>& action)
    {
        QSignalSpy settled(screen, &Screen::settled);
        action();
        ASSERT_TRUE(waitUntil([&] { return settled.count() > 0; }));
        QCoreApplication::processEvents();
    }
    template <class Screen>
    Screen* open(typename Screen::Options options = {})
    {
        auto* screen = new Screen(env, std::move(options));
        nav->push(screen);
        waitUntil([screen] { return !screen->isLoading(); });
        QCoreApplication::processEvents();
        return screen;
    }
    static bool showsImage(QWidget* screen)
    {
        auto* preview = screen->findChild<QWidget*>(QStringLiteral("setup-image-preview"));
        return preview && preview->property("showsImage").toBool();
    }
    ClinicalActionSheet* sheet() { return window->findChild<ClinicalActionSheet*>(); }
    void saveDoctorPhoto(const QString& relative)
    {
        service->saveSetting(QStringLiteral("doctor_profile"), DoctorProfile::fromJson(*setting(QStringLiteral("doctor_profile")))
                                                                  .with(DoctorProfile::Field::profileImagePath, relative)
                                                                  .toJson());
    }
};

}  // namespace

// A device that never saved a recall message opens editing, refuses an empty save, and after a
// save stores the trimmed text and the empty image path and turns read-only.
TEST_F(MessageSetupScreensTest, RecallSetupStartsEditingAndSavesTheTrimmedMessage)
{
    auto* screen = open<RecallMessageSetupScreen>();
    ASSERT_FALSE(screen->loadFailed());
    EXPECT_TRUE(screen->isEditing());
    EXPECT_EQ(screen->messageField()->text(), QString());
    EXPECT_FALSE(screen->messageField()->isReadOnly());
    EXPECT_EQ(screen->findChild<ClinicalTextLabel*>(QStringLiteral("setup-preview"))->text(),
              QStringLiteral("Your recall message preview will appear here."));
    EXPECT_EQ(buttons(screen), (QStringList{QStringLiteral("Choose image"), QStringLiteral("Save setup")}));

    screen->messageField()->setText(QStringLiteral("   "));
    screen->save();
    EXPECT_EQ(screen->statusText(), QStringLiteral("Enter a recall message before saving"));
    EXPECT_EQ(screen->statusTone(), ClinicalStatusTone::danger);
    EXPECT_FALSE(setting(QStringLiteral("recall_message")).has_value());

    screen->messageField()->setText(QStringLiteral("  We miss you at Sunrise Clinic. \n"));
    settle(screen, [&] { press(screen, QStringLiteral("Save setup")); });
    EXPECT_EQ(setting(QStringLiteral("recall_message")), QStringLiteral("We miss you at Sunrise Clinic."));
    EXPECT_EQ(setting(QStringLiteral("recall_profile_photo")), QString());
    EXPECT_EQ(screen->statusText(), QStringLiteral("Recall message setup saved"));
    EXPECT_FALSE(screen->isEditing());
    EXPECT_TRUE(screen->messageField()->isReadOnly());
    EXPECT_EQ(buttons(screen), (QStringList{QStringLiteral("Edit setup"), QStringLiteral("Share preview")}));
    EXPECT_EQ(screen->previewText(), QStringLiteral("We miss you at Sunrise Clinic."));
}

// A pick stays beside the saved image: "Cancel" and leaving the page keep the saved file byte for
// byte; "Save setup" puts the scaled pick under the saved name and stores that path.
TEST_F(MessageSetupScreensTest, RecallSetupKeepsThePickApartUntilSaved)
{
    const QString first = picture(QStringLiteral("first.png"), 1600, 1200, Qt::red);
    const QString second = picture(QStringLiteral("second.png"), 300, 200, Qt::blue);
    QString next = first;
    RecallMessageSetupScreen::Options options;
    options.pickImage = [&next](QWidget*) { return next; };
    auto* screen = open<RecallMessageSetupScreen>(options);
    screen->messageField()->setText(QStringLiteral("Time for your check-up."));
    settle(screen, [&] { screen->pickImage(); });
    EXPECT_EQ(screen->statusText(), QStringLiteral("Recall image selected"));
    settle(screen, [&] { screen->save(); });
    const QString saved = QDir(dataRoot()).filePath(QStringLiteral("recall_profile/recall_photo.png"));
    EXPECT_EQ(setting(QStringLiteral("recall_profile_photo")), saved);
    const QImage stored(saved);
    EXPECT_EQ(stored.size(), QSize(800, 600));
    EXPECT_TRUE(showsImage(screen));
    const QByteArray before = digest(saved);

    // Edit, pick another, change the text, cancel: the saved setup is back.
    press(screen, QStringLiteral("Edit setup"));
    next = second;
    settle(screen, [&] { screen->pickImage(); });
    ASSERT_NE(screen->imagePath(), saved);
    const QString pick = *screen->imagePath();
    EXPECT_TRUE(QFileInfo::exists(pick));
    screen->messageField()->setText(QStringLiteral("Something else"));
    press(screen, QStringLiteral("Cancel"));
    EXPECT_EQ(screen->statusText(), QStringLiteral("Changes discarded"));
    EXPECT_EQ(screen->imagePath(), saved);
    EXPECT_EQ(screen->messageField()->text(), QStringLiteral("Time for your check-up."));
    EXPECT_EQ(digest(saved), before);
    EXPECT_FALSE(QFileInfo::exists(pick));

    // A pick left unsaved when the page closes goes with it.
    press(screen, QStringLiteral("Edit setup"));
    settle(screen, [&] { screen->pickImage(); });
    const QString leftBehind = *screen->imagePath();
    QPointer<RecallMessageSetupScreen> gone(screen);
    nav->pop();
    ASSERT_TRUE(waitUntil([&] { return gone.isNull(); }));
    EXPECT_FALSE(QFileInfo::exists(leftBehind));
    EXPECT_EQ(digest(saved), before);
    EXPECT_EQ(setting(QStringLiteral("recall_profile_photo")), saved);
}

// Without a stored image the doctor's photo is the campaign image and the next save stores it;
// "Remove photo" then "Save setup" stores the empty text, and the next opening shows the doctor's
// photo again. The sheet offers "Remove photo" only while an image is set.
TEST_F(MessageSetupScreensTest, RecallSetupFallsBackToTheDoctorPhoto)
{
    const QString relative = QStringLiteral("doctor_profile/doctor_photo_1.png");
    const QString doctorPhoto = service->toLocalPath(relative);
    QDir().mkpath(QFileInfo(doctorPhoto).path());
    QImage photo(40, 40, QImage::Format_RGB32);
    photo.fill(Qt::darkCyan);
    ASSERT_TRUE(photo.save(doctorPhoto));
    saveDoctorPhoto(relative);
    service->saveSetting(QStringLiteral("recall_message"), QStringLiteral("Come back soon."));

    auto* screen = open<RecallMessageSetupScreen>();
    EXPECT_FALSE(screen->isEditing());
    EXPECT_EQ(screen->imagePath(), doctorPhoto);
    EXPECT_TRUE(showsImage(screen));
    press(screen, QStringLiteral("Edit setup"));
    screen->showImageActions();
    ASSERT_TRUE(waitUntil([&] { return sheet() != nullptr; }));
    EXPECT_EQ(sheet()->rows().size(), 2);  // "Choose from gallery" and "Remove photo"
    sheet()->closeButton()->click();
    QCoreApplication::processEvents();
    settle(screen, [&] { screen->save(); });
    EXPECT_EQ(setting(QStringLiteral("recall_profile_photo")), doctorPhoto);

    press(screen, QStringLiteral("Edit setup"));
    screen->removeImage();
    EXPECT_FALSE(showsImage(screen));
    settle(screen, [&] { screen->save(); });
    EXPECT_EQ(setting(QStringLiteral("recall_profile_photo")), QString());
    nav->pop();
    auto* again = open<RecallMessageSetupScreen>();
    EXPECT_EQ(again->imagePath(), doctorPhoto);
}

// "Share preview" shares the saved message (never unsaved edits) with the booking link to the
// profile's WhatsApp number, and the image only while its file exists; without a number the link
// carries none.
TEST_F(MessageSetupScreensTest, RecallSharePreviewCarriesTheSavedMessageAndTheBookingLink)
{
    struct Shared {
        QString text, subject, image;
    };
    QList<Shared> shares;
    RecallMessageSetupScreen::Options options;
    options.share = [&shares](QWidget*, const QString& text, const QString& subject, const QString& image) {
        shares.append({text, subject, image});
        return true;
    };
    const QString photo = picture(QStringLiteral("campaign.png"), 60, 60, Qt::green);
    service->saveSetting(QStringLiteral("recall_message"), QStringLiteral("Your review is due."));
    service->saveSetting(QStringLiteral("recall_profile_photo"), photo);
    auto* screen = open<RecallMessageSetupScreen>(options);
    press(screen, QStringLiteral("Edit setup"));
    screen->messageField()->setText(QStringLiteral("Not saved yet"));
    settle(screen, [&] { screen->sharePreview(); });
    ASSERT_EQ(shares.size(), 1);
    const QString link = env.launcher().bookingLink(QStringLiteral("9822012345"));
    EXPECT_TRUE(link.contains(QStringLiteral("919822012345"))) << link.toStdString();
    EXPECT_EQ(shares[0].text, QStringLiteral("Your review is due.\n\nBook an appointment:\n") + link);
    EXPECT_EQ(shares[0].subject, QStringLiteral("Appointment recall"));
    EXPECT_EQ(shares[0].image, photo);

    QFile::remove(photo);
    service->saveSetting(QStringLiteral("doctor_profile"), DoctorProfile::fromJson(*setting(QStringLiteral("doctor_profile")))
                                                              .with(DoctorProfile::Field::whatsappNumber, QString())
                                                              .toJson());
    settle(screen, [&] { screen->sharePreview(); });
    ASSERT_EQ(shares.size(), 2);
    EXPECT_EQ(shares[1].image, QString());
    EXPECT_EQ(shares[1].text, QStringLiteral("Your review is due.\n\nBook an appointment:\n") + env.launcher().bookingLink(QString()));

    options.share = [](QWidget*, const QString&, const QString&, const QString&) { return false; };
    auto* refused = open<RecallMessageSetupScreen>(options);
    settle(refused, [&] { refused->sharePreview(); });
    EXPECT_EQ(refused->statusText(), QStringLiteral("The recall preview could not be shared"));
}

// The referral texts come from the shared templates, else the earlier device keys, else the
// screen's defaults; a save writes the new keys and leaves the earlier ones; a blank text is refused.
TEST_F(MessageSetupScreensTest, ReferralSetupReadsTheEarlierKeysAndSavesTheTemplates)
{
    service->saveSetting(QStringLiteral("refer_template_en"), QStringLiteral("Tell a friend about us."));
    service->saveSetting(QStringLiteral("refer_template_hi"), QStringLiteral("दोस्तों को बताइए।"));
    auto* screen = open<ReferMessageSetupScreen>();
    ASSERT_FALSE(screen->loadFailed());
    EXPECT_EQ(screen->englishField()->text(), QStringLiteral("Tell a friend about us."));
    EXPECT_EQ(screen->hindiField()->text(), QStringLiteral("दोस्तों को बताइए।"));
    EXPECT_EQ(screen->previewText(), QStringLiteral("Tell a friend about us."));
    screen->setPreviewLanguage(QStringLiteral("hi"));
    EXPECT_EQ(screen->previewText(), QStringLiteral("दोस्तों को बताइए।"));

    screen->hindiField()->setText(QStringLiteral("  "));
    screen->save();
    EXPECT_EQ(screen->statusText(), QStringLiteral("Enter both English and Hindi referral messages"));
    EXPECT_FALSE(setting(QStringLiteral("template_referral_hi")).has_value());

    screen->hindiField()->setText(QStringLiteral(" कृपया हमें रेफर करें। "));
    settle(screen, [&] { press(screen, QStringLiteral("Save setup")); });
    EXPECT_EQ(screen->statusText(), QStringLiteral("Referral message setup saved"));
    EXPECT_EQ(setting(QStringLiteral("template_referral_en")), QStringLiteral("Tell a friend about us."));
    EXPECT_EQ(setting(QStringLiteral("template_referral_hi")), QStringLiteral("कृपया हमें रेफर करें।"));
    EXPECT_EQ(setting(QStringLiteral("refer_profile_photo")), QString());
    EXPECT_EQ(setting(QStringLiteral("refer_template_en")), QStringLiteral("Tell a friend about us."));
    EXPECT_EQ(setting(QStringLiteral("refer_template_hi")), QStringLiteral("दोस्तों को बताइए।"));
    // The referral campaign now reads the saved template.
    EXPECT_EQ(env.templates().getTemplate(QStringLiteral("template_referral_hi")), QStringLiteral("कृपया हमें रेफर करें।"));
}

TEST_F(MessageSetupScreensTest, ReferralSetupDefaultsAndImage)
{
    const QString stale = dir.filePath(QStringLiteral("gone.jpg"));
    service->saveSetting(QStringLiteral("refer_profile_photo"), stale);
    const QString chosen = picture(QStringLiteral("thanks.jpg"), 120, 90, Qt::yellow);
    ReferMessageSetupScreen::Options options;
    options.pickImage = [chosen](QWidget*) { return chosen; };
    auto* screen = open<ReferMessageSetupScreen>(options);
    EXPECT_EQ(screen->englishField()->text(), ReferMessageSetupScreen::kDefaultEnglish);
    EXPECT_EQ(screen->hindiField()->text(), ReferMessageSetupScreen::kDefaultHindi);
    // A stored path whose file is gone shows the handshake and is kept by a save.
    EXPECT_EQ(screen->imagePath(), stale);
    EXPECT_FALSE(showsImage(screen));
    settle(screen, [&] { screen->save(); });
    EXPECT_EQ(setting(QStringLiteral("refer_profile_photo")), stale);
    EXPECT_EQ(setting(QStringLiteral("template_referral_en")), ReferMessageSetupScreen::kDefaultEnglish);

    // A pick left unsaved changes nothing stored; a saved one takes the fixed name.
    settle(screen, [&] { screen->pickImage(); });
    EXPECT_EQ(screen->statusText(), QStringLiteral("Referral image selected"));
    EXPECT_TRUE(showsImage(screen));
    EXPECT_EQ(setting(QStringLiteral("refer_profile_photo")), stale);
    settle(screen, [&] { screen->save(); });
    const QString saved = QDir(dataRoot()).filePath(QStringLiteral("refer_profile/refer_photo.jpg"));
    EXPECT_EQ(setting(QStringLiteral("refer_profile_photo")), saved);
    EXPECT_TRUE(QFileInfo::exists(saved));
    EXPECT_EQ(QDir(QDir(dataRoot()).filePath(QStringLiteral("refer_profile"))).entryList(QDir::Files), QStringList{QStringLiteral("refer_photo.jpg")});

    screen->removeImage();
    settle(screen, [&] { screen->save(); });
    EXPECT_EQ(setting(QStringLiteral("refer_profile_photo")), QString());
    EXPECT_FALSE(showsImage(screen));

    // Something that is not an image is refused and the image stays as it was.
    const QString text = dir.filePath(QStringLiteral("notes.jpg"));
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a picture");
    f.close();
    ReferMessageSetupScreen::Options bad;
    bad.pickImage = [text](QWidget*) { return text; };
    auto* other = open<ReferMessageSetupScreen>(bad);
    settle(other, [&] { other->pickImage(); });
    EXPECT_EQ(other->statusText(), QStringLiteral("The image could not be selected. Try again."));
    EXPECT_FALSE(other->imagePath().has_value());
}

// Both setups are reached from their campaigns: "Recall message setup" on "Who is due" and
// "Referral message setup" on the review and referral campaign.
TEST_F(MessageSetupScreensTest, TheCampaignsOpenTheirSetups)
{
    auto* rules = openTile<RecallRulesScreen>(QStringLiteral("recall_rules"));
    ASSERT_NE(rules, nullptr);
    rules->findChild<ClinicalButton*>(QStringLiteral("recall-message-setup-link"))->click();
    EXPECT_NE(qobject_cast<RecallMessageSetupScreen*>(nav->topRoute()), nullptr);
    auto* setup = qobject_cast<RecallMessageSetupScreen*>(nav->topRoute());
    waitUntil([setup] { return !setup->isLoading(); });

    auto* campaign = openTile<WhatsAppRecallFiveStarScreen>(QStringLiteral("review_referral"));
    ASSERT_NE(campaign, nullptr);
    campaign->findChild<ClinicalButton*>(QStringLiteral("campaign-message-setup"))->click();
    auto* refer = qobject_cast<ReferMessageSetupScreen*>(nav->topRoute());
    ASSERT_NE(refer, nullptr);
    waitUntil([refer] { return !refer->isLoading(); });

    // The program's routes build the same screens.
    auto* byRoute = MessagingRoutes::build(QStringLiteral("refer_setup"), env);
    EXPECT_NE(qobject_cast<ReferMessageSetupScreen*>(byRoute), nullptr);
    nav->push(byRoute);
    waitUntil([byRoute] { return !static_cast<ReferMessageSetupScreen*>(byRoute)->isLoading(); });
}

// A screen without a database shows its error with "Try again" instead of loading for ever.
TEST_F(MessageSetupScreensTest, ALoadThatFailsOffersTryAgain)
{
    MessagingScreensEnvironment none = env;
    none.db = nullptr;
    auto* recall = new RecallMessageSetupScreen(none);
    nav->push(recall);
    ASSERT_TRUE(waitUntil([recall] { return !recall->isLoading(); }));
    EXPECT_TRUE(recall->loadFailed());
    const auto retry = recall->findChildren<ClinicalButton*>();
    EXPECT_TRUE(std::any_of(retry.begin(), retry.end(), [](ClinicalButton* b) { return b->label() == u"Try again"; }));
    auto* refer = new ReferMessageSetupScreen(none);
    nav->push(refer);
    ASSERT_TRUE(waitUntil([refer] { return !refer->isLoading(); }));
    EXPECT_TRUE(refer->loadFailed());
}
