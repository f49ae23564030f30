/*
 * Takes the attachment review from its Settings tile to a saved copy and checks the database row,
 * encrypted file, outbox entry and log that the save leaves; a second test closes the review by
 * hiding the app and by revoking authorization. `Clinic` holds the data and services the screen
 * works on. Loading and saving finish later, so a step waits on the screen's state before reading
 * the result. Both tests tear down in the same order: screen, thread pool, clinic.
 */
#include "screens/attachment_recovery/media_recovery_review_screen.h"
#include "screens/meltaris_app.h"
#include "screens/settings/settings_screen.h"
#include "screens/settings/settings_tile_registry.h"
#include "services/attachment_recovery/adoption_test_clinic.h"
#include "widgets/clinical/clinical_button.h"

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

// The attachment review as an administrator reaches it: Settings → "Review attachment recovery"
// → the list → "Preview candidate 1" → "Save as new current version" (the PIN prompt) → "Saved
// as a new current version.", on an encrypted clinic whose Drive media backup is a folder.
using namespace adoptiontest;

namespace {

// Leaves a picture for a person to look at; nothing here compares it, and the result of `save()`
// does not affect the test.
void grab(QWidget* widget, const QString& name)
{
    const QString folder = QStringLiteral(HALVYRA_BINARY_DIR) + QStringLiteral("/tests/artifacts");
    QDir().mkpath(folder);
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();  // the page's layout after its last change
    widget->grab().save(folder + u'/' + name);
}

// Looks the button up again at each poll, so one that appears or becomes enabled only after a load
// is still found.
void click(MediaRecoveryReviewScreen* screen, const QString& label)
{
    ClinicalButton* button = nullptr;
    waitUntil([&] {
        button = screen->button(label);
        return button && button->isEnabled();
    });
    button->click();
}

// Uses `EXPECT` with an explicit null return, because gtest's `ASSERT` macros work only in
// functions that return void. The caller asserts on the pointer it gets.
std::unique_ptr<MediaRecoveryReviewScreen> openFromSettings(const Clinic& clinic)
{
    // The shell's tiles over the services the composition hands it.
    MeltarisApp::Callbacks callbacks;
    callbacks.attachmentRecovery = std::make_shared<const MediaRecoveryAdoptionCommand::Services>(clinic.services);
    MeltarisApp::installSettingsTiles(callbacks);
    const std::optional<SettingsTile> tile = SettingsTileRegistry::shared().tile(QStringLiteral("attachment-recovery"));
    EXPECT_TRUE(tile && tile->builder);
    if (!tile || !tile->builder)
        return nullptr;
    EXPECT_EQ(tile->title, QStringLiteral("Review attachment recovery"));
    QWidget* pushed = nullptr;
    // The Settings page of a build with a registry runtime (its other tiles left out).
    SettingsTileRegistry noOtherTiles;
    SettingsScreen::Options options;
    // Only the address is stored, so `noOtherTiles` is declared before the page and outlives it.
    options.tiles = &noOtherTiles;
    options.environment.registryRuntime = true;
    SettingsScreen page(options);
    SettingsTileContext context;
    context.page = &page;
    // Catches the screen instead of showing it in a navigator. The tile has to call this during
    // the mouse click, since `pushed` is read right after it.
    context.push = [&](QWidget* screen) { pushed = screen; };
    std::unique_ptr<QWidget> tileWidget(tile->builder(context));
    tileWidget->resize(600, 120);
    tileWidget->show();
    QTest::mouseClick(tileWidget.get(), Qt::LeftButton, {}, QPoint(50, 40));
    auto* screen = qobject_cast<MediaRecoveryReviewScreen*>(pushed);
    EXPECT_TRUE(screen);
    // The caller takes ownership; the Settings page and the tile are destroyed when this function
    // returns.
    return std::unique_ptr<MediaRecoveryReviewScreen>(screen);
}

}  // namespace

// Three of the files set up here are indexed in the backup, but only the X-ray may be offered: the
// second photo already has a hash, and the shared file belongs to two documents.
TEST(MediaRecoveryReviewScreen, AnAdministratorAdoptsTheOneReviewableDocumentCopy)
{
    QTemporaryDir dir;
    auto clinic = std::make_unique<Clinic>(dir.path());
    QString unused;
    const QString patient = clinic->patientWithUnhashedPhoto(QStringLiteral("Kavita Rao"), &unused);
    // A document without a hash, a photo saved with one, and a file two documents name.
    const QString path = clinic->db().storagePaths().generateRelativePath(QStringLiteral("xray.jpg"), patient,
                                                                          QStringLiteral("documents"));
    const QString documentId = clinic->unhashedDocument(patient, path, QStringLiteral("Chest X-ray.jpg"));
    const QByteArray copy = jpeg(2400, 1800, QColor(30, 90, 160));
    const DriveMediaDescriptor reviewable = clinic->index(path, copy);
    QString hashedPath;
    clinic->device.registerWithPhoto(QStringLiteral("Imran Khan"), jpeg(50, 50, Qt::red), &hashedPath);
    clinic->index(hashedPath, jpeg(60, 60, Qt::red));
    const QString shared = clinic->db().storagePaths().generateRelativePath(QStringLiteral("shared.jpg"), patient,
                                                                            QStringLiteral("documents"));
    clinic->unhashedDocument(patient, shared, QStringLiteral("one.jpg"));
    clinic->unhashedDocument(patient, shared, QStringLiteral("two.jpg"));
    clinic->index(shared, jpeg(70, 70, Qt::blue));
    clinic->deliverEvents();

    std::unique_ptr<MediaRecoveryReviewScreen> screen = openFromSettings(*clinic);
    ASSERT_TRUE(screen);
    screen->resize(900, 1100);
    screen->show();
    waitUntil([&] { return !screen->isLoading(); });
    ASSERT_TRUE(screen->page()) << screen->message().toStdString();
    ASSERT_EQ(screen->page()->descriptors.size(), 1);
    EXPECT_EQ(screen->page()->descriptors.first(), reviewable);
    EXPECT_EQ(screen->cleanupStatus(), QStringLiteral("No pending recovery cleanup items."));

    click(screen.get(), QStringLiteral("Preview candidate 1"));
    waitUntil([&] { return !screen->isLoading(); });
    ASSERT_TRUE(screen->hasPreviewImage()) << screen->message().toStdString();
    // The preview is scaled down with its proportions kept: the 2400 by 1800 copy is shown at half
    // size, 1200 by 900.
    EXPECT_EQ(screen->previewImageSize(), QSize(1200, 900));
    EXPECT_FALSE(screen->page());  // the list goes while a candidate is previewed
    grab(screen.get(), QStringLiteral("attachment-recovery-preview.png"));

    // Compared as a difference, so prompts answered during setup do not matter: the save must ask
    // for the PIN exactly once.
    const int prompts = clinic->rig.prompts();
    // The save ends with the list reloaded under its message, or with a sentence of why not.
    const QString before = screen->message();
    click(screen.get(), QStringLiteral("Save as new current version"));
    // Not loading is also true before the save starts, so the wait asks as well for the preview to
    // be gone and the message to differ from the earlier one.
    waitUntil([&] { return !screen->isLoading() && !screen->hasPreviewImage() && screen->message() != before; });
    ASSERT_EQ(screen->message(), QStringLiteral("Saved as a new current version."));
    EXPECT_EQ(clinic->rig.prompts(), prompts + 1);
    ASSERT_TRUE(screen->page());
    EXPECT_TRUE(screen->page()->descriptors.isEmpty());  // the document now has a hash
    grab(screen.get(), QStringLiteral("attachment-recovery-saved.png"));

    const SqlRow row = clinic->device.db()
                           ->query(QStringLiteral("SELECT file_path, media_content_hash FROM local_documents WHERE id = ?"),
                                   {documentId})
                           .first();
    // The save points the document at a new file under a `recovered-` name; the row's hash must be
    // the one the backup descriptor carries.
    const QString target = row.at(0).toText();
    EXPECT_TRUE(target.contains(QStringLiteral("/documents/recovered-")) && target.endsWith(QLatin1String(".jpg")));
    EXPECT_EQ(row.at(1).toText(), reviewable.contentHash);
    QFile sealed(clinic->device.fileOf(target));
    ASSERT_TRUE(sealed.open(QIODevice::ReadOnly));
    // The bytes on disk must be encrypted, while reading them through the store gives back the
    // full copy, not the smaller preview.
    EXPECT_TRUE(ClinicalMediaStore::looksEncrypted(sealed.readAll()));
    EXPECT_EQ(ClinicalMediaStore::readFile(clinic->device.fileOf(target), target)->toByteArray(), copy);
    // The document's last sync event doubles as the id of its outbox entry. Finding that entry
    // with the new path in its payload shows that the change is queued for other devices.
    const QString event = clinic->device.text(
        QStringLiteral("SELECT last_event_id FROM sync_entity_state WHERE entity_type = 'document' AND entity_id = ?"),
        {documentId});
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE id = ? AND entity_id = ? AND "
                                           "payload LIKE ?"),
                            {event, documentId, QStringLiteral("%") + target + QStringLiteral("%")}),
              1);
    EXPECT_EQ(clinic->adoptionLogs(), 1);
    EXPECT_EQ(clinic->stagingRecords(), 0);
    EXPECT_TRUE(clinic->originalsUntouched());

    // The screen goes first so that it starts no more work, then the pool finishes what is
    // running, and only then does the clinic go, whose services that work may still use. The
    // temporary folder, declared first, is removed last.
    screen.reset();
    QThreadPool::globalInstance()->waitForDone();
    clinic.reset();
}

// Hiding the app and losing the lease close the review; nothing reloads by itself.
TEST(MediaRecoveryReviewScreen, HidingTheAppOrLosingTheLeaseClosesTheReview)
{
    QTemporaryDir dir;
    auto clinic = std::make_unique<Clinic>(dir.path());
    QString path;
    clinic->patientWithUnhashedPhoto(QStringLiteral("Kavita Rao"), &path);
    // Here the patient's photo itself is indexed, so it becomes candidate 1; the first test left
    // its photo out of the index.
    clinic->index(path, jpeg(300, 200, Qt::darkYellow));
    clinic->deliverEvents();
    auto screen = std::make_unique<MediaRecoveryReviewScreen>(clinic->rig.lifecycle, clinic->services);
    screen->show();
    waitUntil([&] { return !screen->isLoading(); });
    click(screen.get(), QStringLiteral("Preview candidate 1"));
    waitUntil([&] { return !screen->isLoading(); });
    ASSERT_TRUE(screen->hasPreviewImage()) << screen->message().toStdString();

    // The state is passed in directly, and the checks follow without a wait: closing must be
    // complete when this call returns.
    screen->applicationStateChanged(Qt::ApplicationHidden);
    EXPECT_EQ(screen->message(), MediaRecoveryReviewScreen::kClosed);
    EXPECT_FALSE(screen->hasPreviewImage());
    // Coming back to the front must not reopen anything; the enabled refresh button is the way
    // back.
    screen->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(screen->message(), MediaRecoveryReviewScreen::kClosed);
    EXPECT_FALSE(screen->page());
    ClinicalButton* refresh = screen->button(QStringLiteral("Refresh recovery list"));
    ASSERT_TRUE(refresh);
    EXPECT_TRUE(refresh->isEnabled());

    refresh->click();
    // Also waits for the page, because the closed screen is not loading either and would end the
    // wait too early.
    waitUntil([&] { return !screen->isLoading() && screen->page(); });
    // Unlike hiding, a revoked lease may reach the screen later, so the closed message is waited
    // for.
    clinic->device.authorization.revoke();
    waitUntil([&] { return screen->message() == MediaRecoveryReviewScreen::kClosed; });
    EXPECT_FALSE(screen->page());
    // Previewing and closing alone must leave no adoption in the log.
    EXPECT_EQ(clinic->adoptionLogs(), 0);

    screen.reset();
    QThreadPool::globalInstance()->waitForDone();
    clinic.reset();
}
