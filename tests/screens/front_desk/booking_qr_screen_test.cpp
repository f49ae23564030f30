// The booking poster and the "Requests by WhatsApp" screen: the poster's PDF read back with
// poppler (page size, text, embedded faces) and its QR code decoded by zbarimg from a
// rendering; the screen over the database service's clinic database, its empty state, the
// pasted request and the reply copied.

#include "opd_queue_test_clinic.h"

#include "models/doctor_profile.h"
#include "screens/front_desk/booking_poster_pdf.h"
#include "screens/front_desk/booking_qr_screen.h"
#include "screens/messaging/messaging_screens_environment.h"
#include "services/appointments/booking_link.h"
#include "services/clinical_file_save.h"
#include "services/clinical_file_save_dialog.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QThreadPool>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVBoxLayout>

namespace {

// The program's output and exit code.
std::pair<QString, int> runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    // Waits at most 120,000 ms, that is two minutes. Only standard output is returned, so a tool's
    // messages on standard error do not show up in the text.
    process.waitForFinished(120'000);
    return {QString::fromUtf8(process.readAllStandardOutput()), process.exitCode()};
}

// Each test gets its own folder. decode() leaves its PDF there under the given name, and the tests
// open that file again to check fonts, text and page size.
class BookingPosterTest : public ::testing::Test {
protected:
    // The poster written, rendered at 150 dpi and its code decoded: the decoded texts.
    QString decode(const QByteArray& pdf, const QString& name)
    {
        const QString path = dir.path() + u'/' + name + QStringLiteral(".pdf");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(pdf);
        // Closed before the tool starts, so that buffered bytes are on the disk when another
        // process reads the file.
        file.close();
        // Without an extension on purpose: with -singlefile, pdftoppm adds ".png" and no page
        // number, so "poster-hindi" becomes "poster-hindi.png".
        const QString png = dir.path() + u'/' + name;
        EXPECT_EQ(runTool(QStringLiteral("pdftoppm"), {QStringLiteral("-r"), QStringLiteral("150"), QStringLiteral("-png"),
                                                       QStringLiteral("-singlefile"), path, png})
                      .second,
                  0);
        // Optional: when the variable is set, the rendering is also kept in that folder, where it
        // outlives the temporary one.
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (!target.isEmpty()) {
            QDir().mkpath(target);
            // QFile::copy() does not overwrite, so a picture from an earlier run has to go first
            // or it would stay.
            QFile::remove(target + u'/' + name + QStringLiteral(".png"));
            QFile::copy(png + QStringLiteral(".png"), target + u'/' + name + QStringLiteral(".png"));
        }
        // All symbologies are switched off and then QR alone switched on, so nothing else on the
        // poster can be read as a barcode. --raw leaves out the type prefix, which makes the
        // output comparable with the link itself.
        const auto [out, code] = runTool(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"),
                                                                      QStringLiteral("-Sdisable"), QStringLiteral("-Sqrcode.enable"),
                                                                      png + QStringLiteral(".png")});
        EXPECT_EQ(code, 0) << out.toStdString();
        // The tool ends each decoded text with a newline. A second code would add another line,
        // and the comparison with the link would fail.
        return out.trimmed();
    }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(BookingPosterTest, TheCodeDecodesToExactlyTheLinkForEitherWayOfWritingTheNumber)
{
    // Checked first, so a machine without the decoder fails with the package to install instead of
    // an unexplained decoding error.
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) << "zbar-tools (scripts/packages.txt)";
    // Both addresses are set, so the text check further down can tell which of them the poster
    // prints.
    const DoctorProfile profile = DoctorProfile()
                                      .with(DoctorProfile::Field::clinicName, QStringLiteral("Sunrise Clinic"))
                                      .with(DoctorProfile::Field::clinicAddress, QStringLiteral("12 MG Road, Pune"))
                                      .with(DoctorProfile::Field::clinicFullAddress, QStringLiteral("12 MG Road, Camp, Pune 411001"));
    // Percent-encoded: %20 is a space, %0A a line break and %3A a colon, so the message has a
    // heading and three labels left blank for the patient.
    const QString expected = QStringLiteral(
        "https://wa.me/919876543210?text=Appointment%20request%0AName%3A%20%0APreferred%20day%3A%20%0APreferred%20time%3A%20");
    // Both spellings must end as 919876543210: the first loses its plus sign, space and hyphen,
    // the second gains the country code 91.
    for (const auto& [phone, name] : {std::pair{"+91 98765-43210", "poster-plus91"}, std::pair{"9876543210", "poster-ten-digits"}}) {
        const QString link = BookingLink::forClinic(QString::fromLatin1(phone));
        ASSERT_EQ(link, expected) << phone;
        EXPECT_EQ(decode(buildBookingPosterPdf(link, profile), QString::fromLatin1(name)).toStdString(), expected.toStdString()) << phone;
    }
    const QString pdf = dir.path() + QStringLiteral("/poster-plus91.pdf");
    const QString info = runTool(QStringLiteral("pdfinfo"), {pdf}).first;
    // The run of spaces is pdfinfo's column alignment and is part of the match.
    EXPECT_TRUE(info.contains(QStringLiteral("Pages:           1"))) << info.toStdString();
    // A4, its media box in whole points as the PDF writer sets it.
    EXPECT_TRUE(info.contains(QStringLiteral("Page size:       595 x 842 pts (A4)"))) << info.toStdString();
    // The final "-" sends the text to standard output, which is what runTool() returns.
    const QString text = runTool(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")}).first;
    for (const char* line : {"Sunrise Clinic", "Scan to ask for an appointment", "It opens WhatsApp with a short form. Fill it in and send.",
                             "A person at the clinic reads it and replies to confirm.", "12 MG Road, Camp, Pune 411001"})
        EXPECT_TRUE(text.contains(QString::fromLatin1(line))) << line << "\n" << text.toStdString();
    // A meaningful check because the short address is not a substring of the full one: "Camp,"
    // stands between the road and the city.
    EXPECT_FALSE(text.contains(QStringLiteral("12 MG Road, Pune"))) << "the full address wins";
    const QString fonts = runTool(QStringLiteral("pdffonts"), {pdf}).first;
    // Searched as a substring, since an embedded subset carries a tag in front of the face's name.
    EXPECT_TRUE(fonts.contains(QStringLiteral("Manrope"))) << fonts.toStdString();
    // Every face embedded: the "emb" column of each font line.
    const QStringList lines = fonts.split(u'\n', Qt::SkipEmptyParts).mid(2);
    // The two heading lines are already cut off. Without this check an empty list would skip the
    // loop and the embedding test would pass with nothing examined.
    EXPECT_FALSE(lines.isEmpty());
    for (const QString& line : lines) {
        const QStringList fields = line.split(u' ', Qt::SkipEmptyParts);
        // Stops the test before the index below could fall in front of the first field.
        ASSERT_GE(fields.size(), 5) << line.toStdString();
        // Counted from the right because a font type such as "CID TrueType" contains a space and
        // shifts the columns from the left. From the end come the two numbers of the object ID,
        // then uni, sub and emb, which makes emb the fifth.
        EXPECT_EQ(fields[fields.size() - 5], QStringLiteral("yes")) << line.toStdString();
    }
}

TEST_F(BookingPosterTest, ADevanagariClinicNameIsShapedByTheDevanagariFace)
{
    const DoctorProfile profile = DoctorProfile().with(DoctorProfile::Field::clinicName, QString::fromUtf8("सूर्योदय क्लिनिक"));
    const QByteArray bytes = BookingPosterPdf::bytes(BookingLink::forClinic(QStringLiteral("9876543210")), profile);
    // Also writes poster-hindi.pdf, which the font check below opens, so this call has to come
    // first.
    EXPECT_FALSE(decode(bytes, QStringLiteral("poster-hindi")).isEmpty());
    const QString pdf = dir.path() + QStringLiteral("/poster-hindi.pdf");
    EXPECT_TRUE(runTool(QStringLiteral("pdffonts"), {pdf}).first.contains(QStringLiteral("NotoSansDevanagari")));
    // (Text extraction cannot reorder shaped Devanagari clusters; the rendering is looked at instead.)
    // No clinic name: the poster asks in its own words; no address: no footer.
    const QByteArray plain = BookingPosterPdf::bytes(BookingLink::forClinic(QStringLiteral("9876543210")), DoctorProfile());
    QFile file(dir.path() + QStringLiteral("/plain.pdf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(plain);
    file.close();
    // startsWith() rather than contains(): the prompt has to be the first text on the page, with
    // nothing printed in the place of the missing name.
    EXPECT_TRUE(runTool(QStringLiteral("pdftotext"), {file.fileName(), QStringLiteral("-")}).first.startsWith(QStringLiteral("Ask for an appointment")));
    // An empty link is refused with an exception instead of giving a poster without a usable code.
    EXPECT_THROW(buildBookingPosterPdf(QString(), profile), std::exception);
}

namespace {

// The save dialog answering a path of the test's folder, with what it was asked.
class ChosenPath final : public ClinicalFileSaveDialog {
public:
    explicit ChosenPath(QString path) : _path(std::move(path)) {}
    std::optional<QString> pickSavePath(const QString& title, const QString& suggested, FileType, const QStringList& extensions,
                                        const QByteArray*) override
    {
        // Joined into one string so that a single comparison covers title, suggested name and
        // extensions; the file type and the bytes are not recorded.
        asked = title + u'|' + suggested + u'|' + extensions.join(u',');
        return _path;
    }
    QString asked;

private:
    QString _path;
};

// The screen runs over a test clinic's database with a fixed clock. Copied text goes into a
// member, so the tests can read the reply without the system clipboard.
class BookingQrScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A Thursday, so the Monday 9 February used for the booked slot is the coming Monday.
        clock->setLocal(2026, 2, 5, 10, 0, 0);
        clinic = std::make_unique<OpdQueueTestClinic>(clock);
        // A raw pointer into the clinic, which therefore has to outlive the pages built on env;
        // TearDown() keeps that order.
        env.db = clinic->db.get();
        clinic->db->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));  // Doctor Setup is an administrator's
        env.copyText = [this](const QString& text) {
            copied = text;
            // Reports success, which leads the screen to its "Reply copied" message.
            return true;
        };
        window = std::make_unique<QWidget>();
        window->resize(1000, 800);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));
        new AppThemeScope(window.get(), 0, false);
        // A blank page at the bottom of the stack, so the screen under test is pushed on top of
        // another page.
        nav->push(new QWidget);
        window->show();
    }
    // The order matters: the window and its pages go first, then pending events and pool threads
    // finish, and only then is the database they may be reading destroyed.
    void TearDown() override
    {
        // The dialog is set through a static function, so it would otherwise carry over into the
        // next test.
        ClinicalFileSave::setDialog(nullptr);
        window.reset();
        QCoreApplication::processEvents();
        QThreadPool::globalInstance()->waitForDone();  // the page's reads end before the clinic goes
        clinic.reset();
    }
    BookingQrScreen* open()
    {
        auto* screen = new BookingQrScreen(env);
        nav->push(screen);
        // The screen loads its data after it is pushed; the link and the child widgets are checked
        // only once it reports being loaded.
        waitUntil([screen] { return screen->isLoaded(); });
        return screen;
    }
    QString snackbar()
    {
        auto* current = ClinicalSnackbar::current(window.get());
        // Empty when no message is showing, so a comparison with the expected text then fails
        // instead of reading through a null pointer.
        return current ? current->widget()->message() : QString();
    }

    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::unique_ptr<OpdQueueTestClinic> clinic;
    MessagingScreensEnvironment env;
    QString copied;
    std::unique_ptr<QWidget> window;
    ClinicalNavigator* nav = nullptr;
};

}  // namespace

TEST_F(BookingQrScreenTest, WithoutANumberThePosterWaitsForTheProfile)
{
    // "N/A" is a filled-in phone field without a single digit: no link can be made from it, and
    // the screen has to treat it like a missing number.
    clinic->db->saveSetting(QStringLiteral("doctor_profile"),
                            DoctorProfile().with(DoctorProfile::Field::clinicPhone, QStringLiteral("N/A")).toJson());
    BookingQrScreen* screen = open();
    EXPECT_TRUE(screen->link().isEmpty());
    EXPECT_NE(screen->findChild<ClinicalStateView*>(QStringLiteral("booking-no-number")), nullptr);
    EXPECT_EQ(screen->findChild<QWidget*>(QStringLiteral("save-poster")), nullptr);
}

TEST_F(BookingQrScreenTest, APastedRequestIsReadAndTheReplyCopied)
{
    // Both numbers are set and differ, so the link shows which was chosen. "98220 12345" becomes
    // 919822012345 in it.
    clinic->db->saveSetting(QStringLiteral("doctor_profile"), DoctorProfile()
                                                                  .with(DoctorProfile::Field::clinicName, QStringLiteral("Sunrise Clinic"))
                                                                  .with(DoctorProfile::Field::clinicPhone, QStringLiteral("020 2612 3456"))
                                                                  .with(DoctorProfile::Field::whatsappNumber, QStringLiteral("98220 12345"))
                                                                  .toJson());
    BookingQrScreen* screen = open();
    EXPECT_EQ(screen->link(), BookingLink::forClinic(QStringLiteral("919822012345"))) << "the WhatsApp number before the phone";
    EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("booking-form-card")), nullptr);

    // The poster is saved where the dialog says, both buttons off while it is written.
    QTemporaryDir out;
    const QString target = out.filePath(QStringLiteral("poster.pdf"));
    auto chosen = std::make_shared<ChosenPath>(target);
    ClinicalFileSave::setDialog(chosen);
    // Connected before the save starts, so the signal cannot be missed.
    QSignalSpy saved(screen, &BookingQrScreen::settled);
    screen->savePoster();
    // savePoster() returns while the poster is still being written, which is what makes the saving
    // state visible here.
    EXPECT_TRUE(screen->isSaving());
    EXPECT_FALSE(screen->findChild<ClinicalButton*>(QStringLiteral("read-request"))->isEnabled());
    screen->savePoster();  // a second save while one runs is ignored
    waitUntil([&] { return saved.count() > 0; });
    // Exactly one signal for two calls: the ignored save does not report an end of its own.
    EXPECT_EQ(saved.count(), 1);
    EXPECT_FALSE(screen->isSaving());
    // The chosen path is the test's own, so the suggested name is seen only here.
    EXPECT_EQ(chosen->asked, QStringLiteral("Save the poster|appointment-requests.pdf|pdf"));
    QFile poster(target);
    ASSERT_TRUE(poster.open(QIODevice::ReadOnly));
    // Only the signature at the start of the file is compared; the poster's contents are covered
    // by the poster tests.
    EXPECT_TRUE(poster.readAll().startsWith("%PDF-"));
    EXPECT_EQ(snackbar(), QStringLiteral("Saved. Print it and put it where patients wait."));

    // Nothing readable: the warning, no dialog.
    EXPECT_EQ(screen->readPasted(QStringLiteral("  \n ")), nullptr);
    EXPECT_EQ(snackbar(), QStringLiteral("Nothing readable in that. Paste the whole message."));

    // The first dialog hands its text on to "Read it".
    ClinicalDialog* ask = screen->askForPastedRequest();
    ASSERT_NE(ask, nullptr);
    // Three labelled lines and one without a label, so the reading of fields and the handling of
    // leftover text are tested together.
    ask->findChild<ClinicalTextField*>(QStringLiteral("pasted-message"))
        ->setText(QStringLiteral("Appointment request\nName: Asha Rao\nPreferred day: Monday\nPreferred time: morning\nPlease call first"));
    for (ClinicalButton* b : ask->findChildren<ClinicalButton*>())
        if (b->label() == QLatin1String("Read it"))
            b->click();
    // Lets the events of the click run, so that the reply dialog is on the navigator before it is
    // looked for.
    QCoreApplication::processEvents();
    auto* reply = nav->topRoute()->findChild<ClinicalDialog*>(QStringLiteral("booking-request-dialog"));
    // findChild() looks only at descendants, so it misses the dialog when the route itself is the
    // dialog; the cast covers that case.
    if (!reply)
        reply = qobject_cast<ClinicalDialog*>(nav->topRoute());
    ASSERT_NE(reply, nullptr);
    QStringList texts;
    for (ClinicalTextLabel* l : reply->findChildren<ClinicalTextLabel*>())
        texts.append(l->text());
    EXPECT_TRUE(texts.contains(QStringLiteral("Asha Rao"))) << texts.join(u'|').toStdString();
    // The last pasted line has no known label and appears under "They wrote" instead of being
    // lost.
    EXPECT_TRUE(texts.contains(QStringLiteral("Wants: Monday\nAt: morning\nThey wrote: Please call first\n"
                                              "Book the slot first, then copy the reply into the same chat.")))
        << texts.join(u'|').toStdString();
    auto* slot = reply->findChild<ClinicalTextField*>(QStringLiteral("booked-slot"));
    ASSERT_NE(slot, nullptr);
    // Filled in from the request: day "Monday" and time "morning", joined by a comma and a space.
    EXPECT_EQ(slot->text(), QStringLiteral("Monday, morning"));
    // Spaces at both ends, to show that the reply takes the slot trimmed.
    slot->setText(QStringLiteral("  Monday 9 February, 10:30 am "));
    for (ClinicalButton* b : reply->findChildren<ClinicalButton*>())
        if (b->label() == QLatin1String("Copy the reply"))
            b->click();
    QCoreApplication::processEvents();
    // The name comes from the pasted request, the clinic from the saved profile and the time from
    // the edited slot, not from the day and time the patient asked for.
    EXPECT_EQ(copied.toStdString(), "Hello Asha Rao, your appointment at Sunrise Clinic is booked for Monday 9 February, 10:30 am. "
                                    "Please reply here if you need to change it.");
    EXPECT_EQ(snackbar(), QStringLiteral("Reply copied. Paste it into the patient's chat."));

    // No labels at all: the dialog is "Their request"; a blank slot becomes "the agreed time".
    const BookingRequest loose = BookingLink::parse(QStringLiteral("hi i need appointment tomorrow"));
    // With neither a day nor a time recognised there is nothing to suggest, and the result is an
    // empty string without a stray comma.
    EXPECT_EQ(BookingQrScreen::suggestedSlot(loose), QString());
    // Text without labels still opens a dialog; only blank text is turned away.
    ClinicalDialog* theirs = screen->readPasted(QStringLiteral("hi i need appointment tomorrow"));
    ASSERT_NE(theirs, nullptr);
    QStringList titles;
    for (ClinicalTextLabel* l : theirs->findChildren<ClinicalTextLabel*>())
        titles.append(l->text());
    EXPECT_TRUE(titles.contains(QStringLiteral("Their request")));
    // Called directly with a slot of spaces, which counts as blank. The request has no name
    // either, so the greeting falls back to "Hello there".
    screen->copyReply(loose, QStringLiteral("   "));
    EXPECT_EQ(copied.toStdString(), "Hello there, your appointment at Sunrise Clinic is booked for the agreed time. "
                                    "Please reply here if you need to change it.");
}
