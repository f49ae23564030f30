// What a Drive pull saw of the clinic's media objects, against the erased patients: a locator of
// an erased patient's file queues the deletion of that remote copy (once per path and erasure,
// every accepted locator on the row), a blocked row is revived, anything foreign is skipped, and
// nothing is written without an active lease of the caller's Drive binding. The descriptors a
// restore reads and the descriptors a pull admits go through the same checks; an admitted
// descriptor of an erased patient's file queues its deletion at once.

#include "support/media_clinic_device.h"

#include "runtime/format_error.h"
#include "services/drive/drive_media_descriptor_admission.h"
#include "services/drive/drive_media_index.h"
#include "services/drive/media_backup_locator.h"
#include "services/drive/remote_media_locator_reconciliation.h"
#include "services/media/media_recovery_enqueue_denied.h"
#include "services/media/media_test_environment.h"
#include "services/media/provider_signature_path.h"
#include "services/security/drive_media_descriptor.h"
#include "services/transport/clinical_transport_authorization_required.h"

#include <QThreadPool>
#include <gtest/gtest.h>

namespace remote_media_locator_reconciliation_test {
using media_clinic::Device;
using media_clinic::kTenant;
using media_clinic::Peers;
using media_clinic::testEpochKey;

// The last member is the binding generation. Tests build a mismatch by keeping issuer and subject
// and passing 3 instead of 2.
const ClinicalDriveBindingIdentity kBinding{QStringLiteral("https://accounts.google.com"), QStringLiteral("104"), 2};
// A path reads storage key, patient, date, folder, file. The folder decides the document type of
// the queued row, for example images gives dental_image and imaging gives imaging_original.
const QString kFace = QStringLiteral("CLINIC7/P7/2026-12-15/images/face.jpg");
const QString kScan = QStringLiteral("BRANCH2/P7/2026-12-15/imaging/scan.png");
const QString kRx = QStringLiteral("CLINIC7/P7/2026-12-15/prescriptions/rx.pdf");
const QString kLetter = QStringLiteral("CLINIC7/P7/2026-12-15/documents/letter.pdf");
// This older form has no storage key and no date; the patient is named only by the file name.
const QString kLegacy = QStringLiteral("patients/profile_photos/P7.jpg");
const QString kLive = QStringLiteral("CLINIC7/P8/2026-12-15/images/smile.jpg");

// Gives each test one device in a temporary directory, with a folder playing the part of Drive.
// Tests plant erasure barriers straight into the database, run the reconciliation and read the
// queue table back.
class RemoteMediaLocatorReconciliationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Set before the device and the lease are made, since the lease is measured on this clock.
        clock->set(Instant::fromUtc(2026, 12, 15, 9, 0, 0));
        remote = std::make_shared<FolderMediaBackupRemote>(dir.path() + QStringLiteral("/drive"), testEpochKey());
        d = std::make_unique<Device>(dir.path() + QStringLiteral("/d"), QStringLiteral("DEVA1234"), clock, peers, remote);
        // Two storage keys: the clinic code's and a branch's.
        TenantBindingRecord binding;
        binding.clinicCode = media_clinic::kClinicCode;
        binding.tenantNamespace = kTenant;
        // The keys are stored as the text of a JSON array. Without BRANCH2 here, the imaging path
        // and the legacy photo under that key would count as foreign.
        binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\",\"BRANCH2\"]");
        d->service->tenantBindingRecords().write(binding);
        // The lease runs 300 seconds from 09:00:00 and is tied to kBinding, the default binding of
        // reconcile().
        d->authorization.activateStrict(std::chrono::seconds(300), 1, kBinding);
    }
    void TearDown() override
    {
        // Work left on the global thread pool may still use the device, so it is waited for before
        // the device is destroyed, and the device goes before the directory holding its files.
        QThreadPool::globalInstance()->waitForDone();
        d.reset();
    }

    // The event id is an SqlValue and not a string, so that a test can also store one that is not
    // text.
    void barrier(const QString& patient, const QString& erasedAt, const SqlValue& eventId)
    {
        d->db()->execute(QStringLiteral("INSERT INTO patient_erasure_barriers (tenant_namespace, patient_id, erased_at, "
                                        "version, source_device_id, event_id) VALUES (?, ?, ?, '1', 'DEVB5678', ?)"),
                         {kTenant, patient, erasedAt, eventId});
    }
    // The result counts rows newly queued or revived, not locators accepted: a locator that
    // changes nothing adds 0.
    int reconcile(const QStringList& locators, const ClinicalDriveBindingIdentity& binding = kBinding)
    {
        return RemoteMediaLocatorReconciliation::reconcileRemoteMediaLocators(*d->service, d->authorization, locators,
                                                                              binding);
    }
    // The columns argument is pasted in as an SQL expression, so a test can join several columns
    // and compare one string. A null in such a chain makes the whole result null.
    QString row(const QString& path, const QString& columns)
    {
        return d->text(QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM patient_erasure_media_queue WHERE path = ?"),
                       {path});
    }
    qint64 rows() { return d->count(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_media_queue")); }

    MediaStoreBinding media;
    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA1234", "DEVB5678"});
    std::shared_ptr<FolderMediaBackupRemote> remote;
    std::unique_ptr<Device> d;
};

TEST_F(RemoteMediaLocatorReconciliationTest, AnErasedPatientsRemoteCopiesAreQueuedOnceWithEveryLocatorOfThePath)
{
    barrier(QStringLiteral("P7"), QStringLiteral("2026-12-14T08:00:00.000000Z"), QStringLiteral("evt-erase-7"));
    const QString current = MediaBackupLocator::current(kFace, QStringLiteral("CLINIC7"));
    const QString older = MediaBackupLocator::legacy(kFace);
    // A live patient's file and a repeated locator add nothing.
    EXPECT_EQ(reconcile({current, MediaBackupLocator::current(kLive, QStringLiteral("CLINIC7")), older, current}), 1);
    // Four locators went in and one row came out: the current and older forms name the same path,
    // and P8 has no barrier.
    EXPECT_EQ(rows(), 1);
    // The locators of a path share one column, separated by a line feed, with the repeated one
    // stored once.
    EXPECT_EQ(row(kFace, QStringLiteral("remote_current_locator")), current + u'\n' + older);
    // Event and patient come from the barrier, the document type from the images folder in the
    // path.
    EXPECT_EQ(row(kFace, QStringLiteral("tenant_namespace || ' ' || event_id || ' ' || patient_id || ' ' || doc_type || ' ' || "
                                        "status || ' ' || attempt_count")),
              kTenant + QStringLiteral(" evt-erase-7 P7 dental_image pending 0"));
    // The row records the binding it was queued under, including its generation.
    EXPECT_EQ(row(kFace, QStringLiteral("remote_google_issuer || ' ' || remote_google_subject || ' ' || "
                                        "remote_google_binding_generation")),
              QStringLiteral("https://accounts.google.com 104 2"));
    // The row is due at once, at the clock's present time. Only the part up to milliseconds is
    // compared.
    EXPECT_TRUE(row(kFace, QStringLiteral("next_attempt_at")).startsWith(QStringLiteral("2026-12-15T09:00:00.000")));

    // The same locators again: nothing counts. A row a drain left blocked is revived and counts.
    EXPECT_EQ(reconcile({current, older}), 0);
    // Puts the row into the state of a failed deletion: blocked, three attempts and an error code.
    d->db()->execute(QStringLiteral("UPDATE patient_erasure_media_queue SET status = 'blocked', attempt_count = 3, "
                                    "last_attempt_at = next_attempt_at, last_error_code = 'remote_delete_failed'"));
    EXPECT_EQ(reconcile({current}), 1);
    // Reviving starts afresh, with no attempts and no error. The coalesce is needed because the
    // cleared code is null and would blank the whole joined string.
    EXPECT_EQ(row(kFace, QStringLiteral("status || ' ' || attempt_count || ' ' || coalesce(last_error_code, '-')")),
              QStringLiteral("pending 0 -"));
    // The row is pending again, so the same locator changes nothing and counts 0.
    EXPECT_EQ(reconcile({current}), 0);
}

TEST_F(RemoteMediaLocatorReconciliationTest, OnlyLocatorsOfThisClinicsMediaPathsAreAccepted)
{
    barrier(QStringLiteral("P7"), QStringLiteral("2026-12-14T08:00:00.000000Z"), QStringLiteral("evt-erase-7"));
    struct Case {
        const char* name;
        QString locator;
        QString path;          // the row expected, empty for none
        QString docType;
    };
    // The same patient, date and file as kFace; only the first segment differs, and it is not
    // among the clinic's storage keys.
    const QString foreignKeyPath = QStringLiteral("OTHERKEY/P7/2026-12-15/images/face.jpg");
    // For a path that starts with a storage key, that key decides. A legacy photo path has none,
    // so the namespace of its current locator must be one of the clinic's keys: BRANCH2 is
    // accepted, OTHERKEY is not, and the older form, built from the path alone, offers nothing to
    // check. A sealed name is judged by whether the clinic code opens it.
    const QList<Case> cases{
        // Only the encoded path of a current locator is compared, not its namespace part.
        {"current form under another key's namespace", MediaBackupLocator::current(kFace, QStringLiteral("ELSEWHERE")),
         kFace, QStringLiteral("dental_image")},
        {"a branch storage key, imaging", MediaBackupLocator::legacy(kScan), kScan, QStringLiteral("imaging_original")},
        {"prescriptions", MediaBackupLocator::current(kRx, QStringLiteral("CLINIC7")), kRx, QStringLiteral("prescription")},
        {"documents", MediaBackupLocator::current(kLetter, QStringLiteral("CLINIC7")), kLetter, QStringLiteral("document")},
        {"a storage key the clinic does not hold", MediaBackupLocator::current(foreignKeyPath, QStringLiteral("CLINIC7")),
         QString(), QString()},
        {"legacy photo, current form under a storage key", MediaBackupLocator::current(kLegacy, QStringLiteral("BRANCH2")),
         kLegacy, QStringLiteral("patient_profile_image")},
        {"legacy photo, current form under another name", MediaBackupLocator::current(kLegacy, QStringLiteral("OTHERKEY")),
         QString(), QString()},
        {"legacy photo, older form", MediaBackupLocator::legacy(kLegacy), QString(), QString()},
        // A sealed name opens only under this clinic's code; it is queued as the path's current locator.
        {"sealed name", MediaBackupLocator::sealed(kRx, QStringLiteral("CLINIC7")), kRx, QStringLiteral("prescription")},
        {"sealed name of a legacy photo", MediaBackupLocator::sealed(kLegacy, QStringLiteral("CLINIC7")), kLegacy,
         QStringLiteral("patient_profile_image")},
        {"sealed name of another clinic", MediaBackupLocator::sealed(kRx, QStringLiteral("ELSEWHERE")), QString(), QString()},
        {"not a locator", QStringLiteral("encrypted_media/%%%.json"), QString(), QString()},
        {"not a media path", MediaBackupLocator::legacy(QStringLiteral("clinic.db")), QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases share a path; a row left from an earlier case could make the next call
        // count 0.
        d->db()->execute(QStringLiteral("DELETE FROM patient_erasure_media_queue"));
        // The returned count and the table are checked separately, so a count without a row, or a
        // row without a count, fails.
        EXPECT_EQ(reconcile({c.locator}), c.path.isEmpty() ? 0 : 1);
        EXPECT_EQ(rows(), c.path.isEmpty() ? 0 : 1);
        if (!c.path.isEmpty()) {
            EXPECT_EQ(row(c.path, QStringLiteral("doc_type")), c.docType);
            // An unsealed locator is stored exactly as received, even under the ELSEWHERE
            // namespace. A sealed one is replaced by the current locator of its path under the
            // clinic code.
            EXPECT_EQ(row(c.path, QStringLiteral("remote_current_locator")),
                      MediaBackupLocator::isSealedShape(c.locator) ? MediaBackupLocator::current(c.path, QStringLiteral("CLINIC7"))
                                                                   : c.locator);
        }
    }
}

TEST_F(RemoteMediaLocatorReconciliationTest, TheNewestBarrierOfThePatientNamesTheRow)
{
    const QString locator = MediaBackupLocator::current(kFace, QStringLiteral("CLINIC7"));
    struct Case {
        const char* name;
        QList<std::pair<QString, QString>> barriers;  // erased at, event id (patients "P7", then "7")
        QString expected;
    };
    // In both cases the second barrier must win: 12 December is later than 10 December, and at
    // equal times evt-c sorts before evt-z.
    const QList<Case> cases{
        {"newest erasure", {{"2026-12-10T08:00:00.000000Z", "evt-a"}, {"2026-12-12T08:00:00.000000Z", "evt-b"}}, "evt-b"},
        {"same time: the smaller event id", {{"2026-12-12T08:00:00.000000Z", "evt-z"}, {"2026-12-12T08:00:00.000000Z", "evt-c"}},
         "evt-c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d->db()->execute(QStringLiteral("DELETE FROM patient_erasure_media_queue"));
        // Barriers must go as well: evt-b from the first case has the second case's time and sorts
        // before evt-c, so it would win there.
        d->db()->execute(QStringLiteral("DELETE FROM patient_erasure_barriers"));
        // The barriers are kept under the number's two spellings: both are the patient's aliases.
        barrier(QStringLiteral("P7"), c.barriers[0].first, c.barriers[0].second);
        // The expected event is the one stored under this spelling, so a lookup that matched only
        // "P7" would name the wrong event and fail.
        barrier(QStringLiteral(" 7 "), c.barriers[1].first, c.barriers[1].second);
        EXPECT_EQ(reconcile({locator}), 1);
        EXPECT_EQ(row(kFace, QStringLiteral("event_id")), c.expected);
    }
}

TEST_F(RemoteMediaLocatorReconciliationTest, NothingIsWrittenWithoutTheLeaseOrWhenAnyRowFails)
{
    barrier(QStringLiteral("P7"), QStringLiteral("2026-12-14T08:00:00.000000Z"), QStringLiteral("evt-erase-7"));
    const QString face = MediaBackupLocator::current(kFace, QStringLiteral("CLINIC7"));
    const QString rx = MediaBackupLocator::current(kRx, QStringLiteral("CLINIC7"));

    // Generation 3 does not match the lease's 2, although issuer and subject are the same.
    EXPECT_THROW(reconcile({face}, ClinicalDriveBindingIdentity{kBinding.issuer, kBinding.subject, 3}),
                 MediaRecoveryEnqueueDenied);
    d->authorization.revoke();
    EXPECT_THROW(reconcile({face}), MediaRecoveryEnqueueDenied);
    // A new lease after the revocation, so that the next refusal is due to time alone.
    d->authorization.activateStrict(std::chrono::seconds(300), 1, kBinding);
    // One second past the 300-second lease.
    clock->set(clock->now().plusSeconds(301));
    EXPECT_THROW(reconcile({face}), MediaRecoveryEnqueueDenied) << "a lapsed lease";
    // None of the three refused calls left a row behind.
    EXPECT_EQ(rows(), 0);

    // A row that cannot be merged (the stored row names another patient) refuses the whole
    // call: the first path's row is rolled back with it.
    d->authorization.activateStrict(std::chrono::seconds(300), 1, kBinding);
    // The planted row has the tenant, event and path that reconciling kRx would use, but patient
    // P9 in place of P7.
    d->db()->execute(QStringLiteral("INSERT INTO patient_erasure_media_queue (tenant_namespace, event_id, path, patient_id, "
                                    "doc_type, status, attempt_count, next_attempt_at, created_at, updated_at) VALUES "
                                    "(?, 'evt-erase-7', ?, 'P9', 'prescription', 'pending', 0, ?, ?, ?)"),
                     {kTenant, kRx, QStringLiteral("2026-12-14T08:00:00.000000Z"),
                      QStringLiteral("2026-12-14T08:00:00.000000Z"), QStringLiteral("2026-12-14T08:00:00.000000Z")});
    // The face locator comes first and could be queued on its own; the conflict on the second one
    // has to undo it.
    EXPECT_THROW(reconcile({face, rx}), MediaRecoveryEnqueueDenied);
    // The one remaining row is the planted one.
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(d->count(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_media_queue WHERE path = ?"), {kFace}), 0);

    // A barrier whose event id is not text.
    d->db()->execute(QStringLiteral("DELETE FROM patient_erasure_media_queue"));
    // Removes the valid barrier too, leaving P7 with only the malformed one.
    d->db()->execute(QStringLiteral("DELETE FROM patient_erasure_barriers"));
    // A byte array is stored as binary data, not as text; the length is passed explicitly.
    barrier(QStringLiteral("P7"), QStringLiteral("2026-12-14T08:00:00.000000Z"), SqlValue(QByteArray("\x01\x02", 2)));
    // Written as try and catch because the message is checked as well as the type; ADD_FAILURE
    // covers the case where nothing is thrown.
    try {
        reconcile({face});
        ADD_FAILURE() << "a malformed barrier was accepted";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Malformed erasure barrier"));
    }
    EXPECT_EQ(rows(), 0);
}

TEST_F(RemoteMediaLocatorReconciliationTest, DescriptorsForARestoreAndAdmittedDescriptorsKeepToTheLeaseAndTheClinic)
{
    // An alias of the device's own authorization, so revoking it in the last case below affects
    // the device's lease.
    ClinicalTransportAuthorization& lease = d->authorization;
    const DriveMediaDescriptor first{QStringLiteral("1b4e28ba-2fa1-4d2b-883f-0016d3cca427"), kFace, QString(64, u'a'), 4321};
    // Same path as the first descriptor but another object id, hash and size: two stored objects
    // of one file.
    const DriveMediaDescriptor second{QStringLiteral("0a4e28ba-2fa1-4d2b-883f-0016d3cca427"), kFace, QString(64, u'b'), 99};
    barrier(QStringLiteral("P7"), QStringLiteral("2026-12-14T08:00:00.000000Z"), QStringLiteral("evt-erase-7"));

    // Admitting an erased patient's descriptor queues the deletion of its current locator.
    DriveMediaDescriptorAdmission::importAuthenticatedDescriptor(*d->service, lease, kTenant, first, kBinding);
    DriveMediaDescriptorAdmission::importAuthenticatedDescriptor(*d->service, lease, kTenant, second, kBinding);
    EXPECT_EQ(row(kFace, QStringLiteral("remote_current_locator")), MediaBackupLocator::current(kFace, QStringLiteral("CLINIC7")));
    // Both imports lead to the same path and locator, so the second adds no queue row.
    EXPECT_EQ(rows(), 1);
    // Both descriptors stay in the index although their deletion is queued, and here they come
    // back in the reverse of the import order.
    EXPECT_EQ(DriveMediaDescriptorAdmission::driveMediaDescriptorsForRestore(*d->service, lease, kTenant, kBinding, kFace),
              (QList<DriveMediaDescriptor>{second, first}));

    // A provider signature is taken only for the content its path names (and only while its
    // publication decision is allow).
    const std::optional<QString> signature = ProviderSignaturePath::build(QStringLiteral("dr-1"), QStringLiteral("CLINIC7"),
                                                                          QString(64, u'c'), QStringLiteral("png"));
    ASSERT_TRUE(signature);
    // The path was built from a hash of c characters while the descriptor carries one of d
    // characters, so path and content disagree.
    EXPECT_THROW(DriveMediaDescriptorAdmission::importAuthenticatedDescriptor(
                     *d->service, lease, kTenant,
                     DriveMediaDescriptor{QStringLiteral("2c5ea4c0-4067-4fb3-8f21-7a1e1d4c5b6a"), *signature, QString(64, u'd'), 10},
                     kBinding),
                 MediaRecoveryEnqueueDenied);

    struct Case {
        const char* name;
        // Holds the call unexecuted, so that it runs inside the matching EXPECT_THROW.
        std::function<void()> call;
        enum { denied, format, noLease } expected;
    };
    const ClinicalDriveBindingIdentity otherBinding{kBinding.issuer, kBinding.subject, 3};
    // Well formed but not this device's clinic, hence denied. The upper-case id below fails on its
    // form instead, with a FormatError.
    const QString otherClinic = QStringLiteral("0e1d2c3b-4a59-4687-a6b5-c4d3e2f1a0b9");
    const auto restore = [&](const QString& clinic, const ClinicalDriveBindingIdentity& b) {
        // The clinic and binding are copied into the closure because the parameters are
        // references, and a temporary such as kTenant.toUpper() is gone before the closure runs.
        return [&, clinic, b] { DriveMediaDescriptorAdmission::driveMediaDescriptorsForRestore(*d->service, lease, clinic, b, kFace); };
    };
    // The order matters: the last entry revokes the lease, and the entries before it need the
    // lease to reach the check they are about.
    const QList<Case> cases{
        {"another binding", restore(kTenant, otherBinding), Case::denied},
        {"another clinic", restore(otherClinic, kBinding), Case::denied},
        {"a clinic id out of form", restore(kTenant.toUpper(), kBinding), Case::format},
        {"a path of a foreign storage key",
         [&] {
             DriveMediaDescriptorAdmission::importAuthenticatedDescriptor(
                 *d->service, lease, kTenant,
                 DriveMediaDescriptor{first.objectId, QStringLiteral("OTHERKEY/P7/2026-12-15/images/face.jpg"), first.contentHash, 1},
                 kBinding);
         },
         Case::denied},
        {"no lease", [&] { lease.revoke(); restore(kTenant, kBinding)(); }, Case::noLease},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        switch (c.expected) {
        case Case::denied: EXPECT_THROW(c.call(), MediaRecoveryEnqueueDenied); break;
        case Case::format: EXPECT_THROW(c.call(), FormatError); break;
        // Reading descriptors without a lease raises the authorization error itself, whereas
        // reconcile() without one reports MediaRecoveryEnqueueDenied.
        case Case::noLease: EXPECT_THROW(c.call(), ClinicalTransportAuthorizationRequired); break;
        }
    }
    // Only the two admitted descriptors are indexed; the mismatched signature and the foreign path
    // left nothing.
    EXPECT_EQ(d->count(QStringLiteral("SELECT COUNT(*) FROM drive_media_index")), 2);
}

}  // namespace remote_media_locator_reconciliation_test
