// Document intake over a real clinic database and the sealed media store: real JPEG photos,
// an unreadable pick, a source over the size cap, and the database's read binding moved while
// an image is being stored.

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"
#include "services/patients/patient_document_intake.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_media_environment.h"
#include "support/patient_clinic_database.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QMutex>
#include <QPainter>
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>

namespace {

// Runs the intake with the program's own dependencies over a test clinic, and swaps single steps
// for wrappers that fail or start a tenant rebinding at a chosen call. This function draws the
// JPEG picks, the fixture supplies the database and the context guard, and each test then compares
// the report and its message with what was stored. The rebinding flag lives in the shared clinic
// database, so a test that raises it lowers it again after the run; otherwise the guard would
// refuse the next one. Log lines are caught by a handler installed for the length of a run.
QString photo(const QString& path, int width, int height, const QColor& colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    for (int y = 0; y < height; y += 40)
        painter.drawText(20, y + 30, QStringLiteral("Haemoglobin 11.2 g/dL  Platelets 2.1 lakh"));
    // Painting is finished before the image is read for saving.
    painter.end();
    image.save(path, "JPEG", 92);
    return path;
}

// The intake's warnings while it is alive (the message handler is the process's; the one
// before it is put back).
class IntakeWarnings {
public:
    // Qt takes a plain function pointer, so the lambda cannot capture this and finds the object
    // through active(). That is set before the handler goes in, so the first message already has
    // somewhere to go. There is one such pointer, so only one object may be alive at a time.
    IntakeWarnings()
    {
        active() = this;
        _previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            IntakeWarnings* self = active();
            // The category alone decides, whatever the message type. A message may come without a
            // category, hence the null check before the comparison; the rest goes on to the
            // previous handler.
            if (self && context.category && QByteArrayView(context.category) == "halvyra.intake") {
                QMutexLocker lock(&self->_mutex);
                self->_lines << text;
                return;
            }
            if (self && self->_previous)
                self->_previous(type, context, text);
        });
    }
    // The old handler returns before the pointer is cleared, so messages still reaching this one
    // up to then find their object.
    ~IntakeWarnings()
    {
        qInstallMessageHandler(_previous);
        active() = nullptr;
    }
    QStringList lines()
    {
        // Logging may happen on another thread, so the list is copied under the same lock that
        // guards appending.
        QMutexLocker lock(&_mutex);
        return _lines;
    }

private:
    // Atomic because the handler runs on whichever thread logs.
    static std::atomic<IntakeWarnings*>& active()
    {
        static std::atomic<IntakeWarnings*> current{nullptr};
        return current;
    }
    QtMessageHandler _previous = nullptr;
    QMutex _mutex;
    QStringList _lines;
};

// GoogleTest builds a new fixture for each test, so rows and files do not carry over between
// tests. The clinic is declared before the media environment, which is built from its database and
// destroyed first.
class PatientDocumentIntake_ : public ::testing::Test {
protected:
    PatientClinicDatabase clinic;
    std::shared_ptr<LocalDbMediaEnvironment> media = std::make_shared<LocalDbMediaEnvironment>(clinic.db());

    // The hub's context check: the same database handle and read binding generation, no
    // tenant rebinding under way.
    std::function<bool()> pinnedContext()
    {
        // Handle and generation are read when pinnedContext() is called, not when the guard runs,
        // so each run needs a fresh call just before it.
        const auto handle = media->databaseHandleIdentity();
        const auto generation = media->readBindingGeneration();
        // The copied shared pointer keeps the environment alive as long as the guard; the database
        // is held by plain pointer and has to outlive it.
        auto env = media;
        LocalDbService* db = &clinic.db();
        return [env, db, handle, generation] {
            return env->databaseHandleIdentity() == handle && env->readBindingGeneration() == generation
                   && !db->commitPath().tenantBindingTransitionActive();
        };
    }
    // Searches subfolders too. Directory order is not defined, so paths are cleaned and sorted to
    // make the list comparable.
    QStringList sealedFilesUnder(const QString& folder)
    {
        QStringList out;
        QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir::cleanPath(it.next());
        out.sort();
        return out;
    }
    QList<SyncStoredRow> documents(const QString& patient)
    {
        return clinic.db().localDocuments().getLocalDocumentsForPatient(patient);
    }
    // Every recorded document's sealed file opens to bytes of its recorded content hash.
    void expectRecordedFilesMatch(const QString& patient)
    {
        // With no rows this passes without checking anything, so callers test the number of
        // documents as well. A failed ASSERT leaves only this helper, not the calling test.
        for (const SyncStoredRow& row : documents(patient)) {
            const QString relative = row.value(QStringLiteral("file_path_relative")).json().toString();
            const auto plain = ClinicalMediaStore::readFile(row.value(QStringLiteral("file_path")).json().toString(), relative);
            ASSERT_TRUE(plain) << relative.toStdString();
            EXPECT_EQ(clinicalMediaContentHash(plain->view()),
                      row.value(QStringLiteral("media_content_hash")).json().toString());
        }
    }
};

// Image 1 is saved, image 2 cannot be read, and image 3 is sealed just before the guard turns
// false, so its row is refused and the run stops. Images 4 and 5 are never tried and do not count
// as failures, which gives one saved and two failed out of five picks.
TEST_F(PatientDocumentIntake_, FiveImagesWithTheSecondUnreadableAndARebindWhileTheThirdIsStored)
{
    ASSERT_TRUE(clinic.addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao")));
    const QString base = clinic.dir.path();
    const QStringList picks{
        photo(base + QStringLiteral("/1.jpg"), 1920, 1440, Qt::white),
        base + QStringLiteral("/missing.jpg"),
        photo(base + QStringLiteral("/3.jpg"), 1440, 1920, Qt::yellow),
        photo(base + QStringLiteral("/4.jpg"), 1200, 900, Qt::cyan),
        photo(base + QStringLiteral("/5.jpg"), 800, 600, Qt::green),
    };
    // The program's wiring, with a tenant rebinding starting just after the third image is sealed.
    PatientDocumentIntake::Dependencies deps = PatientDocumentIntake::dependenciesFor(clinic.db());
    // Counts sealed files, not picks: the missing second image never gets this far, so write 2
    // belongs to the third pick.
    int writes = 0;
    QStringList offered;
    auto seal = deps.writeSealed;
    deps.writeSealed = [&, seal](const QString& file, const QString& relative, const QByteArray& bytes) {
        // Sealing comes first, so the file is already on disk when the context changes and the
        // intake has to clean it up.
        seal(file, relative, bytes);
        if (++writes == 2)
            clinic.db().commitPath().setTenantBindingTransitionActive(true);  // a tenant rebinding begins
    };
    deps.offerToPeers = [&](const QString& relative, const QByteArray&) { offered << relative; };
    const PatientDocumentIntake intake(deps);
    const PatientDocumentIntake::Report report = intake.run(picks, QStringLiteral("P1234"), pinnedContext());
    // Lowered before the checks, which read the same database.
    clinic.db().commitPath().setTenantBindingTransitionActive(false);

    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(report.saved, 1);
    ASSERT_EQ(report.failed.size(), 2);
    // An image that could not be read is reported by its position, counted from 1; one that failed
    // after getting a generated file name is reported by that name.
    EXPECT_EQ(report.failed[0], QStringLiteral("Selected image 2"));
    EXPECT_TRUE(report.failed[1].startsWith(QStringLiteral("doc_")));
    EXPECT_EQ(PatientDocumentIntake::message(report),
              QStringLiteral("Upload stopped. 1 document(s) confirmed saved before the clinic context changed. Reopen this "
                             "patient record and review its documents before retrying."));
    // One row, its sealed file the only one under the patient's folder, and only it offered.
    const QList<SyncStoredRow> rows = documents(QStringLiteral("P1234"));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(offered, report.recordedFiles);
    expectRecordedFilesMatch(QStringLiteral("P1234"));
    const QString folder = QFileInfo(rows.first().value(QStringLiteral("file_path")).json().toString()).dir().path();
    // Two files were sealed but one may remain: the third image's file must have been removed when
    // its row was refused.
    EXPECT_EQ(sealedFilesUnder(folder), QStringList{QDir::cleanPath(rows.first().value(QStringLiteral("file_path")).json().toString())});
    // Uploads follow rows, not sealed files, so the refused image must not leave an entry in the
    // queue.
    EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM upload_queue")), 1);
}

// Three picks in one run: a large photo that must be shrunk, a file one byte over the source cap
// that must be refused, and a short text that is no image but is stored as it is. Two are saved,
// and the middle one is reported as image 2.
TEST_F(PatientDocumentIntake_, ReportsByPositionAndStoresUndecodableBytesUnchanged)
{
    ASSERT_TRUE(clinic.addPatient(QStringLiteral("P77"), QStringLiteral("Ravi Kumar")));
    const QString base = clinic.dir.path();
    QFile big(base + QStringLiteral("/big.jpg"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // Growing the file by resize passes the cap by exactly one byte without building the content
    // in memory.
    big.resize(PatientDocumentIntake::kMaxSourceBytes + 1);
    big.close();
    QFile junk(base + QStringLiteral("/junk.jpg"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not an image at all");
    junk.close();
    const QString good = photo(base + QStringLiteral("/good.jpg"), 4000, 3000, Qt::white);
    const PatientDocumentIntake intake = PatientDocumentIntake::forLocalDb(clinic.db());

    PatientDocumentIntake::Report report =
        intake.run({good, big.fileName(), junk.fileName()}, QStringLiteral("P77"), pinnedContext());
    EXPECT_FALSE(report.stopped);
    EXPECT_EQ(report.saved, 2);
    EXPECT_EQ(report.failed, QStringList{QStringLiteral("Selected image 2")});
    EXPECT_EQ(PatientDocumentIntake::message(report),
              QStringLiteral("2 saved. 1 could not be recorded (Selected image 2) and are not in this file."));
    expectRecordedFilesMatch(QStringLiteral("P77"));
    bool sawJunk = false;
    // Nothing is assumed about row order; the text file is recognised by its exact bytes, and any
    // other row is taken to be the photo.
    for (const SyncStoredRow& row : documents(QStringLiteral("P77"))) {
        const auto plain = ClinicalMediaStore::readFile(row.value(QStringLiteral("file_path")).json().toString(),
                                                        row.value(QStringLiteral("file_path_relative")).json().toString());
        ASSERT_TRUE(plain);
        if (plain->view() == QByteArrayView("not an image at all"))
            sawJunk = true;
        else {
            const QImage stored = QImage::fromData(QByteArray(plain->constChars(), qsizetype(plain->size())));
            // The source is 4000 by 3000, so the stored copy must have been scaled down: the
            // longer side to 800 pixels at most, and the whole file to 30720 bytes.
            EXPECT_LE(std::max(stored.width(), stored.height()), 800);
            EXPECT_LE(qsizetype(plain->size()), 30720);
        }
        // Holds for the undecodable text as well, whose stored name also ends in .jpg.
        EXPECT_TRUE(row.value(QStringLiteral("file_name")).json().toString().endsWith(QStringLiteral(".jpg")));
    }
    EXPECT_TRUE(sawJunk);

    // Past the hundredth image nothing is read; all refused says so.
    QStringList many;
    // One more than the limit. The last pick must still appear among the failures under its own
    // position, not be dropped silently.
    for (int i = 0; i < 101; ++i)
        many << base + QStringLiteral("/missing.jpg");
    report = intake.run(many, QStringLiteral("P77"), pinnedContext());
    EXPECT_EQ(report.failed.size(), 101);
    EXPECT_EQ(report.failed.last(), QStringLiteral("Selected image 101"));
    EXPECT_EQ(PatientDocumentIntake::message(report),
              QStringLiteral("No documents could be stored on this device. Nothing was recorded."));
    // The same photo was filed in the first run, and picking it again saves another document.
    report = intake.run({good}, QStringLiteral("P77"), pinnedContext());
    EXPECT_EQ(PatientDocumentIntake::message(report), QStringLiteral("1 document(s) saved."));
}

// A step that throws ends the run without losing the count of what it saved: after a context
// change it is a stopped run, otherwise a failed one.
TEST_F(PatientDocumentIntake_, AFailingStepEndsTheRunWithTheSavedCount)
{
    // The three picks are made once and used for both cases; since each case has its own patient,
    // its two documents can be counted on their own.
    const QString base = clinic.dir.path();
    const QStringList picks{photo(base + QStringLiteral("/a.jpg"), 640, 480, Qt::white),
                            photo(base + QStringLiteral("/b.jpg"), 640, 480, Qt::cyan),
                            photo(base + QStringLiteral("/c.jpg"), 640, 480, Qt::green)};
    // rebindFirst selects whether the context changes before the throw; the other fields are the
    // outcome expected from that. error is empty for a stopped run and holds the exception's type
    // name for a failed one.
    struct Case {
        const char* patient;
        bool rebindFirst;
        bool stopped;
        const char* error;
        const char* message;
    };
    const Case cases[] = {
        {"P501", true, true, "",
         "Upload stopped. 2 document(s) confirmed saved before the clinic context changed. Reopen this patient record "
         "and review its documents before retrying."},
        {"P502", false, false, "StateError", "Save failed. Please try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patient);
        ASSERT_TRUE(clinic.addPatient(QString::fromLatin1(c.patient), QStringLiteral("Meera Iyer")));
        PatientDocumentIntake::Dependencies deps = PatientDocumentIntake::dependenciesFor(clinic.db());
        auto path = deps.relativePath;
        // Restarts at 0 for each case. The path is asked for once per image, so call 3 is the
        // third photo, with two already recorded.
        int calls = 0;
        deps.relativePath = [&, path](const QString& fileName, const QString& patient) {
            if (++calls == 3) {
                // Raised before the throw, so by the time the intake handles the exception its
                // guard already answers false and the run counts as stopped.
                if (c.rebindFirst)
                    clinic.db().commitPath().setTenantBindingTransitionActive(true);
                throw StateError(QStringLiteral("database_not_open"));
            }
            return path(fileName, patient);
        };
        const PatientDocumentIntake::Report report =
            PatientDocumentIntake(deps).run(picks, QString::fromLatin1(c.patient), pinnedContext());
        // Without this the rebinding from the first case would still be active and would stop the
        // second, which expects a plain failure.
        clinic.db().commitPath().setTenantBindingTransitionActive(false);
        EXPECT_EQ(report.stopped, c.stopped);
        EXPECT_EQ(report.saved, 2);
        EXPECT_EQ(report.error, QString::fromLatin1(c.error));
        EXPECT_EQ(PatientDocumentIntake::message(report), QString::fromLatin1(c.message));
        // Ending early undoes nothing: both documents recorded before the throw remain, with their
        // files.
        EXPECT_EQ(documents(QString::fromLatin1(c.patient)).size(), 2);
        expectRecordedFilesMatch(QString::fromLatin1(c.patient));
    }
}

// A step that fails for one image is logged by the failure's type name: ours by theirs, the
// library's by their class name as written.
TEST_F(PatientDocumentIntake_, AFailedStepIsLoggedWithItsTypeName)
{
    ASSERT_TRUE(clinic.addPatient(QStringLiteral("P88"), QStringLiteral("Kiran Das")));
    const QString base = clinic.dir.path();
    // Each pick meets a different fate: a fails while being sealed, b while being recorded, and c
    // is recorded but fails both to be offered and to be queued.
    const QStringList picks{photo(base + QStringLiteral("/a.jpg"), 640, 480, Qt::white),
                            photo(base + QStringLiteral("/b.jpg"), 640, 480, Qt::cyan),
                            photo(base + QStringLiteral("/c.jpg"), 640, 480, Qt::green)};
    PatientDocumentIntake::Dependencies deps = PatientDocumentIntake::dependenciesFor(clinic.db());
    int writes = 0;
    auto seal = deps.writeSealed;
    deps.writeSealed = [&, seal](const QString& file, const QString& relative, const QByteArray& bytes) {
        if (++writes == 1)
            throw std::runtime_error("disk_full");
        seal(file, relative, bytes);
    };
    int records = 0;
    auto record = deps.record;
    deps.record = [&, record](const QString& id, const QString& fileName, const QString& relative, const QString& patient,
                              const QString& hash, std::function<bool()> guard) {
        // Photo a never reached this step, so the first call is for b and the second, for c, goes
        // through.
        if (++records == 1)
            throw std::length_error("row_too_long");
        return record(id, fileName, relative, patient, hash, std::move(guard));
    };
    // Runs after the row is written, so a throw here is logged but must not turn a saved document
    // into a failed one.
    deps.offerToPeers = [](const QString&, const QByteArray&) { throw FormatError(QStringLiteral("media_offer_invalid")); };
    deps.enqueueUpload = [](const QString&, const QString&, const QString&) { throw std::bad_alloc(); };

    PatientDocumentIntake::Report report;
    QStringList lines;
    {
        // The handler covers just the run, and the lines are copied out before the object goes and
        // the previous handler returns.
        IntakeWarnings warnings;
        report = PatientDocumentIntake(deps).run(picks, QStringLiteral("P88"), pinnedContext());
        lines = warnings.lines();
    }
    EXPECT_EQ(report.saved, 1);
    EXPECT_EQ(report.failed.size(), 2);
    // Failures that concern a single image leave error empty; it is set when a failure ends the
    // whole run.
    EXPECT_TRUE(report.error.isEmpty());
    // One line per throw, in the order of the picks: a, then b, then two for c. The exception's
    // own text, such as disk_full, does not appear.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("DetailScreen: document storage failed (std::runtime_error)."),
                                  QStringLiteral("DetailScreen: document record failed (std::length_error)."),
                                  QStringLiteral("DetailScreen: media offer failed (FormatError)."),
                                  QStringLiteral("DetailScreen: upload enqueue failed (std::bad_alloc).")}));
}

}  // namespace
