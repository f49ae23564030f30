// The certificate page reached from the patient record hub, over the encrypted clinic database
// with the program's record services: the blocked view without a registration number, the blanks
// and the live page, issuing and filing a sealed PDF that the hub then lists and shows, and
// rewording. With HALVYRA_SCREENSHOT_DIR set the issued PDF, the page and the viewer are also
// written there.

#include "models/doctor_profile.h"
#include "runtime/state_error.h"
#include "services/certificates/certificate_filing.h"
#include "services/clinic_users/clinic_actor.h"
#include "support/test_staff_roster.h"
#include "screens/certificates/certificate_document.h"
#include "screens/certificates/certificate_screen.h"
#include "screens/clinical_document_routes.h"
#include "screens/patient_hub/patient_document_viewer.h"
#include "services/certificates/certificate_store.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"
#include "services/storage_path_manager.h"
#include "support/test_hub_window.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPdfDocument>
#include <QPrinter>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Collects the text of each ClinicalTextLabel below the widget, however deep. A null widget gives
// an empty list, so callers can pass a findChild result straight in, and a contains check on it
// then simply fails.
QStringList textsIn(QWidget* widget)
{
    QStringList out;
    if (widget)
        for (ClinicalTextLabel* label : widget->findChildren<ClinicalTextLabel*>())
            out.append(label->text());
    return out;
}

// Joins the text of all pages, each ended by a newline so that the last word of one page can't run
// into the next. Bytes that don't load as a PDF have no pages and give an empty string.
QString pdfText(const QByteArray& bytes)
{
    // The document reads from the buffer while it is in use, so the buffer is declared first and
    // therefore destroyed last. QBuffer refuses setData once it is open, hence data before open.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    QString text;
    for (int i = 0; i < document.pageCount(); ++i)
        text += document.getAllText(i).text() + u'\n';
    return text;
}

// GoogleTest builds a new fixture for each test, so every test has its own window and clinic
// database. The usual order is signIn, then openFromHub, then typing; leaving signIn out is how
// the blocked page is reached.
class CertificateScreen_ : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClinicalDocumentRoutes::installLaunchers(hub.clinic.documents());
        // The name mixes Latin and Devanagari script, so a page that prints it has to cope with
        // both; the tests look only for the Latin part in the PDF text.
        hub.clinic.addPatient(QStringLiteral("P-1"), QStringLiteral("Asha Rao \u0906\u0936\u093e \u0930\u093e\u0935"));
        // An unset variable reads as an empty string, which turns every screenshot step off. The
        // folder is made up front because saving an image doesn't create missing folders.
        shots = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (!shots.isEmpty())
            QDir().mkpath(shots);
    }
    // Writes the setting and the doctor's profile straight to the database, without a sign-in
    // screen. Call it before openFromHub, so that the page finds the registration number when it
    // loads. The padding around the name is deliberate: the identity is later expected to hold
    // "Dr. Meera Iyer" without it.
    void signIn()
    {
        hub.clinic.db().saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
        hub.clinic.db().saveDoctorProfile(DoctorProfile()
                                              .with(DoctorProfile::Field::doctorName, QStringLiteral(" Dr. Meera Iyer "))
                                              .with(DoctorProfile::Field::registrationNumber, QStringLiteral("KMC 45678")));
    }
    // Takes the route a user takes: opens the hub for P-1, activates its certificate button, then
    // waits first for the screen to be on top and next for its data. It also keeps the hub's
    // screen in `record`, so a test can return to it after closing the certificate page.
    CertificateScreen* openFromHub()
    {
        record = hub.openHub(QStringLiteral("P-1"));
        record->page()->findChild<ClinicalButton*>(QStringLiteral("certificate-write"))->activate();
        waitUntil([&] { return qobject_cast<CertificateScreen*>(hub.nav->topRoute()) != nullptr; });
        auto* screen = qobject_cast<CertificateScreen*>(hub.nav->topRoute());
        waitUntil([&] { return screen->isLoaded(); });
        settle();
        // The print dialog answers with a printer writing to a file.
        screen->setPrinterChooser([this](QWidget*, const QString& job, std::function<void(QPrinter*)> chosen) {
            printJob = job;
            QPrinter printer(QPrinter::HighResolution);
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(hub.clinic.dir.path() + QStringLiteral("/printed.pdf"));
            // The printer is a local of this lambda, so the pointer is valid only during this
            // call; whoever receives it must finish printing before returning.
            chosen(&printer);
        });
        return screen;
    }
    // Pages replaced by a redraw are gone before a test looks for what is shown.
    static void settle()
    {
        QCoreApplication::processEvents();
        // processEvents alone may leave objects marked with deleteLater alive, and findChild would
        // still return them. Deletions are flushed second because the events handled first can
        // themselves schedule some.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Sends key presses to the editor, so the screen reacts as it does to a user. The text is
    // added to what the field already holds. A failed ASSERT leaves only this helper, not the
    // calling test, and needs the void return type.
    void type(CertificateScreen* screen, const QString& name, const QString& text)
    {
        auto* field = screen->findChild<ClinicalTextField*>(QStringLiteral("certificate-field-") + name);
        ASSERT_NE(field, nullptr) << name.toStdString();
        QTest::keyClicks(field->editor(), text);
    }
    // Gives the "Still needed: " line of the page, or an empty string when there is none. A page
    // section that isn't found also gives an empty string, so the tests pair an empty result with
    // another check on the page.
    QString pageDescription(CertificateScreen* screen)
    {
        for (const QString& t : textsIn(screen->findChild<ClinicalSection*>(QStringLiteral("certificate-page"))))
            if (t.startsWith(QLatin1String("Still needed: ")))
                return t;
        return QString();
    }
    // Returns null when the page offers no issue button at all, which differs from a disabled one.
    // It is looked up afresh on each call because a redraw may replace the button.
    ClinicalButton* issueButton(CertificateScreen* screen)
    {
        return screen->findChild<ClinicalButton*>(QStringLiteral("certificate-issue"));
    }

    TestHubWindow hub;
    // Null until openFromHub has run.
    PatientDetailScreen* record = nullptr;
    // The job name last handed to the printer chooser; it stays empty if printing was never asked
    // for.
    QString printJob;
    QString shots;
};

}  // namespace

TEST_F(CertificateScreen_, withoutARegistrationNumberNothingCanBeIssued)
{
    CertificateScreen* screen = openFromHub();
    EXPECT_TRUE(screen->isBlocked());
    EXPECT_TRUE(textsIn(screen).contains(QStringLiteral("Add your registration number first")));
    // The button is absent here, not merely disabled.
    EXPECT_EQ(issueButton(screen), nullptr);
}

TEST_F(CertificateScreen_, issuesTheSickLeaveCertificateOnlyWhenNothingIsMissingAndTheHubShowsIt)
{
    signIn();
    CertificateScreen* screen = openFromHub();
    ASSERT_FALSE(screen->isBlocked());
    // Nothing has been selected yet, so this pins the template the page opens with; the field
    // names typed below belong to it.
    ASSERT_EQ(screen->selected()->id, QStringLiteral("sick-leave"));
    type(screen, QStringLiteral("from_date"), QStringLiteral("29/01/2028"));
    type(screen, QStringLiteral("to_date"), QStringLiteral("31/01/2028"));
    // Typed with spaces around it; the letter must still read "(3 days)" further down.
    type(screen, QStringLiteral("days"), QStringLiteral(" 3 "));
    type(screen, QStringLiteral("diagnosis"), QStringLiteral("acute gastroenteritis"));
    EXPECT_EQ(pageDescription(screen), QStringLiteral("Still needed: Fit to resume from"));
    // A blank that isn't filled keeps its placeholder in the letter, so the doctor can see where
    // the value will go.
    EXPECT_TRUE(screen->findChild<ClinicalTextLabel*>(QStringLiteral("certificate-page-text"))->text().contains(
        QStringLiteral("{{fit_from}}")));
    EXPECT_FALSE(issueButton(screen)->isEnabled());
    EXPECT_TRUE(textsIn(screen).contains(QStringLiteral("Reg. No. KMC 45678")));

    type(screen, QStringLiteral("fit_from"), QStringLiteral("01/02/2028"));
    EXPECT_EQ(pageDescription(screen), QString());
    const QString page = screen->findChild<ClinicalTextLabel*>(QStringLiteral("certificate-page-text"))->text();
    EXPECT_TRUE(page.contains(QStringLiteral("(3 days)"))) << page.toStdString();
    EXPECT_TRUE(page.contains(QStringLiteral("examined by me on 31/01/2028")));
    ASSERT_TRUE(issueButton(screen)->isEnabled());
    if (!shots.isEmpty())
        screen->window()->grab().save(shots + QStringLiteral("/certificate-screen.png"));

    issueButton(screen)->activate();
    // Issuing finishes later, from the event loop. Waiting for both the filed result and the end
    // of issuing makes it valid to dereference lastFiled below.
    waitUntil([&] { return screen->lastFiled() && !screen->isIssuing(); });
    waitUntil([&] { return hub.snack() == QStringLiteral("Issued and filed to this patient."); });
    // The job name is this fixed word, so it carries neither the patient's name nor the
    // certificate's title.
    EXPECT_EQ(printJob, QStringLiteral("Document"));
    EXPECT_TRUE(pdfText([&] {
                    QFile printed(hub.clinic.dir.path() + QStringLiteral("/printed.pdf"));
                    printed.open(QIODevice::ReadOnly);
                    return printed.readAll();
                }())
                    .contains(QStringLiteral("SICK LEAVE CERTIFICATE")));

    // The record: a "certificate" of the patient naming the sealed file by its content hash.
    const CertificateFiling::Filed filed = *screen->lastFiled();
    // The id is CERT, 13 digits and 12 lowercase hex digits, parted by hyphens.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^CERT-\\d{13}-[0-9a-f]{12}$")).match(filed.documentId).hasMatch())
        << filed.documentId.toStdString();
    // section keeps the first two hyphen-separated parts, so an id of
    // CERT-1234567890123-0a1b2c3d4e5f gives the file name CERT-1234567890123-sick-leave.pdf,
    // without the hex part.
    EXPECT_EQ(filed.fileName, filed.documentId.section(u'-', 0, 1) + QStringLiteral("-sick-leave.pdf"));
    const auto row = hub.clinic.db().localDocuments().getDocumentById(filed.documentId);
    ASSERT_TRUE(row);
    auto column = [&](const char* name) { return ValueText::of(row->value(QString::fromLatin1(name)).json()); };
    EXPECT_EQ(column("doc_type"), QStringLiteral("certificate"));
    EXPECT_EQ(column("file_name"), QStringLiteral("Sick leave certificate - 31/01/2028"));
    EXPECT_EQ(column("search_tags"), QStringLiteral("Sick leave certificate 31/01/2028"));
    EXPECT_EQ(column("patient_id"), QStringLiteral("P-1"));
    // Only the end of the stored path is compared; the storage paths service turns it into an
    // absolute one on the next line.
    EXPECT_TRUE(column("file_path").endsWith(QStringLiteral("/documents/") + filed.fileName)) << column("file_path").toStdString();
    const QString absolute = hub.clinic.db().storagePaths().resolveToAbsolutePath(column("file_path"));
    // Reading through the media store gives back the plain PDF. It takes the stored path as well
    // as the absolute one, and a limit on the plaintext size.
    const auto plain = ClinicalMediaStore::readFile(absolute, column("file_path"), ClinicalMediaStore::kMaximumPlaintextBytes);
    ASSERT_TRUE(plain);
    const QByteArray pdf = plain->toByteArray();
    // The hash is taken over the plain PDF, not over the sealed bytes on disk.
    EXPECT_EQ(column("media_content_hash"), clinicalMediaContentHash(pdf));
    // Opened directly, past the media store, to see the bytes as they really lie on disk.
    QFile sealed(absolute);
    ASSERT_TRUE(sealed.open(QIODevice::ReadOnly));
    EXPECT_FALSE(sealed.readAll().startsWith("%PDF"));  // sealed on disk
    const QString text = pdfText(pdf);
    for (const char* expected : {"SICK LEAVE CERTIFICATE", "Halvyra", "Asha Rao", "Reg. No. KMC 45678", "Dr. Meera Iyer",
                                 "31/01/2028", "gastroenteritis"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected;
    if (!shots.isEmpty()) {
        QFile out(shots + QStringLiteral("/certificate.pdf"));
        out.open(QIODevice::WriteOnly);
        out.write(pdf);
    }

    // Back on the hub, which rereads the patient: Certificates and letters lists it, and the
    // viewer shows its page.
    hub.nav->pop();
    // The cards are searched for again on every poll, because the hub redraws its page when it
    // rereads the patient.
    waitUntil([&] { return !record->page()->findChildren<ClinicalCard*>(QStringLiteral("document-card")).isEmpty(); });
    QWidget* collection = record->page()->findChild<QWidget*>(QStringLiteral("certificates-collection"));
    ASSERT_NE(collection, nullptr);
    // The search is limited to the certificates collection, so a card listed under another heading
    // wouldn't count.
    auto cards = collection->findChildren<ClinicalCard*>(QStringLiteral("document-card"));
    ASSERT_EQ(cards.size(), 1);
    cards.first()->activate();
    auto* viewer = qobject_cast<PatientDocumentViewer*>(hub.nav->topRoute());
    ASSERT_NE(viewer, nullptr);
    // Waits for any state other than loading. A page that fails to open therefore ends the wait,
    // and the next check reports the state it ended in.
    waitUntil([&] { return viewer->pageState() != QLatin1String("loading"); });
    EXPECT_EQ(viewer->pageState(), QStringLiteral("pdf"));
    settle();
    // The page is drawn: ink on the white sheet.
    const QImage shown = viewer->pageWidget()->grab().toImage();
    // Looks at every second pixel in both directions, about a quarter of the image, and counts
    // those with a grey value of 95 or less. Needing more than 50 proves that something was drawn
    // without tying the test to fonts or exact rendering.
    int dark = 0;
    for (int y = 0; y < shown.height(); y += 2)
        for (int x = 0; x < shown.width(); x += 2)
            dark += qGray(shown.pixel(x, y)) < 96 ? 1 : 0;
    EXPECT_GT(dark, 50);
    if (!shots.isEmpty()) {
        viewer->window()->grab().save(shots + QStringLiteral("/certificate-viewer.png"));
        shown.save(shots + QStringLiteral("/certificate-viewer-page.png"));
    }
}

TEST_F(CertificateScreen_, sharesValuesBetweenTemplatesAndRewordsAndResetsTheWording)
{
    signIn();
    CertificateScreen* screen = openFromHub();
    screen->select(QStringLiteral("referral"));
    // Without this, the fields of the previous template could still be found by name and receive
    // the typing.
    settle();
    type(screen, QStringLiteral("summary"), QStringLiteral("Chest pain on exertion"));
    screen->select(QStringLiteral("medical-summary"));
    settle();
    // Both templates have a blank called summary, and what was typed for the referral is carried
    // over by that name. It counts as filled, which leaves only Advice missing.
    EXPECT_EQ(screen->findChild<ClinicalTextField*>(QStringLiteral("certificate-field-summary"))->text(),
              QStringLiteral("Chest pain on exertion"));
    EXPECT_EQ(pageDescription(screen), QStringLiteral("Still needed: Advice"));

    // A title of spaces is refused.
    screen->editWording();
    hub.inTop<ClinicalTextField>("certificate-wording-title")->setText(QStringLiteral("   "));
    hub.inTop<ClinicalButton>("certificate-wording-save")->activate();
    waitUntil([&] { return hub.snack() == QStringLiteral("Not saved. A template needs a title and a letter."); });
    // A saved rewording moves its template to the front, as the check after the second attempt
    // shows. Sick leave still being first means the refused one wasn't stored.
    EXPECT_EQ(hub.clinic.documents().certificates->all().first().id, QStringLiteral("sick-leave"));

    // Saving reloads the page later, so the count is taken beforehand and the wait is for a higher
    // one. Checking at once could read the old templates.
    int loads = screen->loads();
    screen->editWording();
    hub.inTop<ClinicalTextField>("certificate-wording-title")->setText(QStringLiteral(" Summary for the employer "));
    // The new letter uses summary but no longer mentions advice, so nothing is missing afterwards
    // although advice was never typed.
    hub.inTop<ClinicalTextField>("certificate-wording-letter")->setText(QStringLiteral("{{patient_name}}: {{summary}}"));
    hub.inTop<ClinicalButton>("certificate-wording-save")->activate();
    waitUntil([&] { return screen->loads() > loads; });
    settle();
    EXPECT_EQ(screen->templates().first().id, QStringLiteral("medical-summary"));
    EXPECT_EQ(screen->selected()->title, QStringLiteral("Summary for the employer"));
    EXPECT_FALSE(screen->selected()->shipped);
    EXPECT_EQ(pageDescription(screen), QString());
    ASSERT_NE(screen->findChild<ClinicalButton*>(QStringLiteral("certificate-reset-wording")), nullptr);

    // The count is taken again, since the reload after saving has already raised it past the
    // earlier value.
    loads = screen->loads();
    screen->findChild<ClinicalButton*>(QStringLiteral("certificate-reset-wording"))->activate();
    waitUntil([&] { return screen->loads() > loads; });
    settle();
    // The reset brings back the shipped wording and keeps the same template selected; with nothing
    // left to reset, its button goes away.
    EXPECT_EQ(screen->selected()->id, QStringLiteral("medical-summary"));
    EXPECT_TRUE(screen->selected()->shipped);
    EXPECT_EQ(screen->findChild<ClinicalButton*>(QStringLiteral("certificate-reset-wording")), nullptr);
}

TEST_F(CertificateScreen_, aCertificateThatCannotBeRecordedLeavesNoFileAndSaysNothingWasFiled)
{
    signIn();
    CertificateScreen* screen = openFromHub();
    screen->select(QStringLiteral("medical-summary"));
    settle();
    type(screen, QStringLiteral("summary"), QStringLiteral("Viral fever"));
    type(screen, QStringLiteral("advice"), QStringLiteral("Rest"));
    // Makes the database itself reject the record: ABORT fails the insert and undoes it. The
    // condition spares other document types, and a TEMP trigger lives only as long as this
    // database connection.
    hub.clinic.db().database()->execute(QStringLiteral(
        "CREATE TEMP TRIGGER refuse_certificates BEFORE INSERT ON local_documents WHEN NEW.doc_type = 'certificate' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    issueButton(screen)->activate();
    waitUntil([&] { return hub.snack() == QStringLiteral("The certificate could not be issued. Nothing was filed."); });
    EXPECT_FALSE(screen->isIssuing());
    settle();
    // The button comes back after the failure, so the doctor can try again with the same values.
    EXPECT_TRUE(issueButton(screen)->isEnabled());
    EXPECT_EQ(hub.clinic.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE doc_type = 'certificate'")), 0);
    QStringList pdfs;
    // Searches the clinic's whole folder, so a certificate file left behind in any subfolder is
    // found too.
    QDirIterator it(hub.clinic.dir.path(), {QStringLiteral("CERT-*.pdf")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        pdfs.append(it.next());
    EXPECT_TRUE(pdfs.isEmpty()) << pdfs.join(u',').toStdString();
}

// On a device with a staff roster a certificate is a doctor's: filing one for an assistant is
// refused with the sentence, and the doctor's page names her beside the profile's registration.
TEST_F(CertificateScreen_, withAStaffRosterOnlyTheSignedInDoctorIssuesAndThePageNamesHer)
{
    signIn();
    // The profile already has a registration number from signIn, so the blocked page below can
    // only come from the assistant's role.
    TestStaffRoster staff(hub.clinic.db());
    const CertificateTemplate letter{QStringLiteral("fitness"), QStringLiteral("Fitness certificate"), QString(), false};
    const std::shared_ptr<CertificateFiling> filing = hub.clinic.documents().certificateFiling;
    ASSERT_TRUE(filing);

    ASSERT_TRUE(staff.signInAssistant());
    // The page says a doctor must sign instead of offering the letter.
    CertificateScreen* screen = openFromHub();
    EXPECT_TRUE(screen->isBlocked());
    EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("certificate-doctor-required")), nullptr);
    hub.nav->popRouteOf(screen, std::nullopt);
    settle();
    const CertificateIdentity hers = filing->setup(QStringLiteral("P-1"), QStringLiteral("Asha Rao")).identity;
    // Drawing the PDF isn't refused; the check sits in the filing step. This gives file() a real
    // page to turn down.
    const QByteArray refusedPage = CertificateDocument::pdf(QStringLiteral("Fit to work."), hers, letter);
    try {
        (void)filing->file(refusedPage, letter, hers);
        // Reached only when file() returns normally, so a missing refusal fails the test instead
        // of passing unnoticed.
        ADD_FAILURE() << "an assistant filed a certificate";
    } catch (const StateError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), ClinicActor::kDoctorMustSign);
    }
    EXPECT_EQ(hub.clinic.db().database()->query(QStringLiteral("SELECT id FROM local_documents WHERE doc_type = 'certificate'")).size(), 0);

    ASSERT_TRUE(staff.signInDoctor());
    // The identity records who is signed in, so it is set up again after the doctor signs in
    // instead of reusing the assistant's.
    const CertificateIdentity identity = filing->setup(QStringLiteral("P-1"), QStringLiteral("Asha Rao")).identity;
    EXPECT_EQ(identity.doctorName, QStringLiteral("Dr. Meera Iyer"));
    // The profile says Iyer and the roster says Rao. The different surnames show which source each
    // line of the page comes from.
    EXPECT_EQ(identity.signedIn, QStringLiteral("Dr Meera Rao (Doctor)"));
    const QByteArray page = CertificateDocument::pdf(QStringLiteral("Fit to work."), identity, letter);
    const QString text = pdfText(page);
    EXPECT_TRUE(text.contains(QStringLiteral("Reg. No. KMC 45678")));
    EXPECT_TRUE(text.contains(QStringLiteral("Signed in: Dr Meera Rao (Doctor)"))) << text.toStdString();
    EXPECT_TRUE(filing->file(page, letter, identity).recorded);

}

// Needs no window or database: the page is drawn from the text, the identity and the template
// alone.
TEST(CertificateDocument, aTextLongerThanAPageContinuesWithTheSignatureOnTheLastPage)
{
    const CertificateTemplate letter{QStringLiteral("referral"), QStringLiteral("Referral letter"), QString(), false};
    const CertificateIdentity identity{QStringLiteral("Asha Rao"), QStringLiteral("P-1"), QStringLiteral("Dr. Meera Iyer"),
                                       QStringLiteral("KMC 45678"), QStringLiteral("Halvyra"), QString(), QStringLiteral("31/01/2028")};
    QStringList paragraphs;
    for (int i = 1; i <= 60; ++i)
        paragraphs.append(QStringLiteral("Paragraph %1 of the history, written out at length so that it wraps.").arg(i));
    const QByteArray pdf = CertificateDocument::pdf(paragraphs.join(QStringLiteral("\n\n")), identity, letter);
    QBuffer buffer;
    buffer.setData(pdf);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    // An ASSERT, because on a single page the first and last page would be the same and the checks
    // below would contradict each other.
    ASSERT_GE(document.pageCount(), 2);
    const QString first = document.getAllText(0).text();
    const QString last = document.getAllText(document.pageCount() - 1).text();
    // The template's title, "Referral letter", is printed in capitals.
    EXPECT_TRUE(first.contains(QStringLiteral("REFERRAL LETTER")));
    EXPECT_FALSE(first.contains(QStringLiteral("Reg. No.")));
    EXPECT_TRUE(last.contains(QStringLiteral("Paragraph 60 ")));
    EXPECT_TRUE(last.contains(QStringLiteral("Reg. No. KMC 45678")));
    // Sizes are in points; half a point of tolerance allows for rounding in the PDF.
    EXPECT_NEAR(document.pagePointSize(0).width(), CertificateDocument::pageWidth, 0.5);
    EXPECT_NEAR(document.pagePointSize(0).height(), CertificateDocument::pageHeight, 0.5);
    QString all;
    for (int i = 0; i < document.pageCount(); ++i)
        all += document.getAllText(i).text();
    // The space after the number matters: "Paragraph 6 " can't be satisfied by "Paragraph 60 ", so
    // each of the 60 paragraphs must be there itself.
    for (int i = 1; i <= 60; ++i)
        EXPECT_TRUE(all.contains(QStringLiteral("Paragraph %1 ").arg(i))) << i;  // nothing cut off
}
