// The doctor's signature as a medical clinic sets it: from the doctor profile page, over the
// program's composition and the wiring it builds the pages with, onto the prescription the viewer
// files and prints and the certificate the composition's filing sets up, and off them again when
// it is removed.

#include "screens/certificates/certificate_document.h"
#include "app/settings_wiring.h"
#include "screens/prescriptions/digital_prescription_viewer.h"
#include "screens/prescriptions/prescription_screens_wiring.h"
#include "services/prescriptions/drug_database_service.h"
#include "screens/settings/doctor_setup_screen.h"
#include "services/certificates/certificate_filing.h"
#include "services/media/doctor_signature_filing.h"
#include "support/snackbar_recorder.h"
#include "support/test_clinic_database.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_navigator.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPdfDocument>
#include <QSignalSpy>
#include <QThreadPool>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

using F = DoctorProfile::Field;

// Where the signature's red ink lies on a rendered page (in points), and how many pixels of it at
// two pixels a point.
struct Ink {
    int pixels = 0;
    QRect box;
};

Ink redInk(const QByteArray& pdf, int page = -1)
{
    QBuffer buffer;
    buffer.setData(pdf);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    Ink ink;
    if (document.pageCount() < 1)
        return ink;
    const int index = page < 0 ? document.pageCount() - 1 : page;
    const QSizeF points = document.pagePointSize(index);
    const QImage image = document.render(index, (points * 2).toSize()).convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 180 && c.green() < 90 && c.blue() < 90) {
                ++ink.pixels;
                ink.box |= QRect(x / 2, y / 2, 1, 1);
            }
        }
    return ink;
}

// The paper kept for a look when HALVYRA_SCREENSHOT_DIR is set.
void keep(const QByteArray& pdf, const QString& name)
{
    const QString folder = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QFile out(folder + u'/' + name + QStringLiteral(".pdf"));
    if (out.open(QIODevice::WriteOnly))
        out.write(pdf);
}

QString pdfText(const QByteArray& pdf)
{
    QBuffer buffer;
    buffer.setData(pdf);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    QString text;
    for (int i = 0; i < document.pageCount(); ++i)
        text += document.getAllText(i).text();
    return text;
}

class DoctorSignatureOnPaper : public ::testing::Test {
protected:
    void SetUp() override
    {
        clinic.db().saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
        const QString support = clinic.dir.path() + QStringLiteral("/support");
        catalogue = std::make_unique<DrugDatabaseService>(
            DrugDatabaseService::Dependencies{[support] { return support; }, [f = clinic.factory] { return f; }});
        settings = SettingsWiring::forLocalDb(clinic.db());
        prescriptions = PrescriptionScreensWiring::forLocalDb(clinic.db(), *catalogue, clinic.staff());
        clinic.addPatient(kPatient, QStringLiteral("Asha Rao"));

        // A scanned signature: red ink on white paper, wider than the page keeps.
        QImage scan(1600, 500, QImage::Format_RGB32);
        scan.fill(Qt::white);
        {
            QPainter p(&scan);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(QColor(220, 0, 0), 28, Qt::SolidLine, Qt::RoundCap));
            QPainterPath stroke(QPointF(100, 380));
            stroke.cubicTo(QPointF(400, 40), QPointF(700, 480), QPointF(1500, 120));
            p.drawPath(stroke);
        }
        signatureFile = clinic.dir.path() + QStringLiteral("/scanned-signature.jpg");
        ASSERT_TRUE(scan.save(signatureFile, "JPEG", 90));

        window = std::make_unique<QWidget>();
        window->resize(1100, 900);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(nav);
        new AppThemeScope(window.get(), 0, false);
        snacks = new SnackbarRecorder(window.get());
        nav->push(new QWidget);
        window->show();
    }
    void TearDown() override
    {
        window.reset();
        QThreadPool::globalInstance()->waitForDone();
        if (catalogue && catalogue->db())
            catalogue->db()->close();
    }

    void saveProfile(const DoctorProfile& profile) { clinic.db().saveDoctorProfile(profile); }

    DoctorSetupScreen* openProfile()
    {
        DoctorSetupScreen::Options options;
        options.environment = settings;
        options.pickSignature = [this](QWidget*) { return signatureFile; };
        auto* screen = new DoctorSetupScreen(std::move(options));
        nav->push(screen);
        waitUntil([screen] { return !screen->isLoading(); });
        return screen;
    }
    ClinicalButton* button(DoctorSetupScreen* screen, const QString& name)
    {
        auto* b = screen->findChild<ClinicalButton*>(name);
        return b && b->isVisible() ? b : nullptr;
    }
    bool press(DoctorSetupScreen* screen, const QString& name)
    {
        ClinicalButton* b = button(screen, name);
        if (!b)
            return false;
        QSignalSpy done(screen, &DoctorSetupScreen::signatureFinished);
        QMetaObject::invokeMethod(b, "activate");
        waitUntil([&] { return done.count() > 0; });
        return done.first().first().toBool();
    }

    // The prescription as the viewer makes it from the hub: filed at its first PDF, then handed
    // to "Share" (the bytes the save dialog would write).
    QByteArray prescriptionPdf(const QString& documentId)
    {
        PrescriptionScreensEnvironment env = prescriptions;
        QByteArray saved;
        env.saveFile = [&saved](const QByteArray& bytes, const QString&, const QString& name, const QStringList&) {
            saved = bytes;
            return ClinicalFileSaveResult::saved(name);
        };
        const JsonObject rx{{"patient_name", "Asha Rao"},
                            {"patient_id", kPatient},
                            {"date", "2028-01-31T10:20:00"},
                            {"diagnosis", "Acute bronchitis"},
                            {"medicines", JsonArray{JsonObject{{"name", "Salbutamol inhaler"}, {"dosage", "2 puffs"}}}}};
        auto* viewer = new DigitalPrescriptionViewer(env, rx, documentId);
        nav->push(viewer);
        QSignalSpy finished(viewer, &DigitalPrescriptionViewer::pdfFinished);
        viewer->share();
        waitUntil([&] { return finished.count() > 0; });
        nav->maybePop();
        return saved;
    }
    QByteArray certificatePdf()
    {
        const CertificateFiling::Setup setup = clinic.documents().certificateFiling->setup(kPatient, QStringLiteral("Asha Rao"));
        CertificateTemplate rest;
        rest.id = QStringLiteral("sick_leave");
        rest.title = QStringLiteral("Medical certificate");
        return CertificateDocument::pdf(QStringLiteral("Ms Asha Rao needs rest for three days."), setup.identity, rest);
    }

    static inline const QString kPatient = QStringLiteral("P1-WHTFGCHG");
    TestClinicDatabase clinic;
    std::unique_ptr<DrugDatabaseService> catalogue;
    SettingsEnvironment settings;
    PrescriptionScreensEnvironment prescriptions;
    QString signatureFile;
    std::unique_ptr<QWidget> window;
    ClinicalNavigator* nav = nullptr;
    SnackbarRecorder* snacks = nullptr;
};

const DoctorProfile kDoctor = DoctorProfile()
                                  .with(F::doctorName, QStringLiteral("Dr. Meera Iyer"))
                                  .with(F::clinicName, QStringLiteral("Shanti Clinic"))
                                  .with(F::qualification, QStringLiteral("MBBS, MD"))
                                  .with(F::registrationNumber, QStringLiteral("MMC 48213"))
                                  .with(F::registrationCouncil, QStringLiteral("Maharashtra Medical Council"));

// Set on the doctor profile page, the signature stands above the signature line of the next
// prescription (the copy filed and shared) and of a certificate, at the foot of the page on the
// right, with the line and the doctor's name still there; a page reopened shows it; removed, it
// is gone from the papers made after, and its file from the disk.
TEST_F(DoctorSignatureOnPaper, SetOnTheProfilePageItIsPrintedAboveTheSignatureLine)
{
    saveProfile(kDoctor);
    const QByteArray unsigned_ = prescriptionPdf(QStringLiteral("rx-before"));
    ASSERT_FALSE(unsigned_.isEmpty());
    EXPECT_EQ(redInk(unsigned_).pixels, 0);

    DoctorSetupScreen* screen = openProfile();
    ASSERT_NE(screen, nullptr);
    EXPECT_FALSE(screen->signature().has_value());
    ASSERT_NE(button(screen, QStringLiteral("doctor-signature-button")), nullptr)
        << "the profile page offers the doctor's signature";
    ASSERT_TRUE(press(screen, QStringLiteral("doctor-signature-button")));
    EXPECT_EQ(snacks->last(), QStringLiteral("Signature saved. New prescriptions and certificates will carry it."));
    ASSERT_TRUE(screen->signature().has_value());
    EXPECT_LE(screen->signature()->width(), DoctorSignatureFiling::kMaximumWidth);
    auto* preview = screen->findChild<QLabel*>(QStringLiteral("doctor-signature-preview"));
    ASSERT_NE(preview, nullptr);
    EXPECT_FALSE(preview->pixmap().isNull());
    if (const QString folder = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR"); !folder.isEmpty()) {
        auto* card = screen->findChild<QWidget*>(QStringLiteral("doctor-signature-card"));
        ASSERT_NE(card, nullptr);
        QCoreApplication::processEvents();
        card->grab().save(folder + QStringLiteral("/doctor-profile-signature.png"));
        window->grab().save(folder + QStringLiteral("/doctor-profile.png"));
    }

    const struct {
        const char* paper;
        QByteArray pdf;
    } papers[] = {{"prescription", prescriptionPdf(QStringLiteral("rx-after"))}, {"certificate", certificatePdf()}};
    for (const auto& paper : papers) {
        SCOPED_TRACE(paper.paper);
        keep(paper.pdf, QString::fromLatin1(paper.paper) + QStringLiteral("-signed"));
        ASSERT_FALSE(paper.pdf.isEmpty());
        EXPECT_TRUE(paper.pdf.contains("/Subtype /Image")) << "the picture is on the page as an image";
        const Ink ink = redInk(paper.pdf);
        EXPECT_GT(ink.pixels, 150);
        // At the foot of the page, on the right, where the doctor signs (A4: 595 by 842 points).
        EXPECT_GT(ink.box.left(), 595 / 2) << ink.box.left();
        EXPECT_GT(ink.box.top(), 842 * 3 / 4) << ink.box.top();
        EXPECT_LE(ink.box.height(), 50);
        const QString text = pdfText(paper.pdf);
        EXPECT_TRUE(text.contains(QStringLiteral("Dr. Meera Iyer")));
        EXPECT_TRUE(text.contains(QStringLiteral("Reg. No. MMC 48213")));
    }
    // The prescription keeps its line to sign by hand, under the picture.
    EXPECT_TRUE(pdfText(papers[0].pdf).contains(QStringLiteral("Signature")));
    // The one filed before the signature existed is printed as it was filed.
    EXPECT_EQ(redInk(prescriptionPdf(QStringLiteral("rx-before"))).pixels, 0);

    // Kept: a page opened again shows it.
    nav->maybePop();
    screen = openProfile();
    ASSERT_TRUE(screen->signature().has_value());
    const std::optional<QString> path = DoctorSignatureFiling(DoctorSignatureFiling::overLocalDb(clinic.db())).currentPath();
    ASSERT_TRUE(path.has_value());
    const QString file = clinic.db().toLocalPath(*path);
    ASSERT_TRUE(QFile::exists(file));
    QFile sealed(file);
    ASSERT_TRUE(sealed.open(QIODevice::ReadOnly));
    EXPECT_TRUE(ClinicalMediaStore::looksEncrypted(sealed.read(ClinicalMediaStore::kMagicBytes))) << "sealed like all media";

    ASSERT_TRUE(press(screen, QStringLiteral("doctor-signature-remove")));
    EXPECT_FALSE(screen->signature().has_value());
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(redInk(prescriptionPdf(QStringLiteral("rx-removed"))).pixels, 0);
    EXPECT_EQ(redInk(certificatePdf()).pixels, 0);
}

// A signature names who signed: without the doctor's registration number in the saved profile
// the page says what to do first and nothing is filed.
TEST_F(DoctorSignatureOnPaper, NeedsTheDoctorsRegistrationFirst)
{
    saveProfile(kDoctor.with(F::registrationNumber, QString()));
    DoctorSetupScreen* screen = openProfile();
    ASSERT_NE(screen, nullptr);
    EXPECT_FALSE(press(screen, QStringLiteral("doctor-signature-button")));
    EXPECT_EQ(snacks->last(), QStringLiteral("A signature has to name who signed. Save your name and medical council "
                                             "registration number in this profile first, then add the signature."));
    EXPECT_FALSE(screen->signature().has_value());
    EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM provider_signature_filing_intents")), 0);
}

}  // namespace
