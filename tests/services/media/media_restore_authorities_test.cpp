// The publication decisions and the restore authority of a media path, over a clinic database:
// erasure barriers matched on every spelling of the patient's number and only in accepted
// tenant namespaces; owners that must agree on the content; a capture that goes stale when any
// owner changes; and the guarded publish steps that answer true only once they have committed.

#include "support/media_clinic_device.h"

#include "services/media/local_media_publication.h"
#include "services/media/media_publication_decisions.h"
#include "services/media/media_restore_authorities.h"
#include "services/media/media_test_environment.h"

#include <gtest/gtest.h>

namespace media_restore_authorities_test {
// Declared here, so that names of other test files built with this one cannot clash.
using media_clinic::deliver;
using media_clinic::Device;
using media_clinic::kTenant;
using media_clinic::Peers;
using media_clinic::testEpochKey;

const QString kOwnerHash = QString(64, u'a');
const QString kOwnerOther = QString(64, u'b');

QString ownedPath(const QString& patient, const QString& file = QStringLiteral("photo.jpg"))
{
    return QStringLiteral("CLINIC7/%1/2024-05-01/images/%2").arg(patient, file);
}

class MediaRestoreAuthoritiesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock->set(Instant::fromUtc(2024, 5, 1, 10, 0, 0));
        device = std::make_unique<Device>(dir.path() + QStringLiteral("/a"), QStringLiteral("DEVA1234"), clock, peers,
                                          nullptr);
    }
    void TearDown() override { device.reset(); }

    const MediaPublicationDecisions& decisions() { return device->recovery->decisions(); }
    const MediaRestoreAuthorities& authorities() { return device->recovery->authorities(); }
    void exec(const QString& sql, const QList<SqlValue>& args = {}) { device->db()->execute(sql, args); }
    void barrier(const QString& ns, const QString& patient)
    {
        exec(QStringLiteral("INSERT INTO patient_erasure_barriers (tenant_namespace, patient_id, erased_at, version, "
                            "source_device_id, event_id) VALUES (?, ?, '2024-05-01T10:00:00.000000Z', 'v', 'DEVB', ?)"),
             {ns, patient, QStringLiteral("erase-") + patient});
    }
    // A live document of the patient naming the path, with its sync state.
    void document(const QString& id, const QString& patient, const QString& path, const std::optional<QString>& hash,
                  bool withState = true)
    {
        exec(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, media_content_hash, file_name, "
                            "doc_type, created_at) VALUES (?, ?, ?, ?, 'f', 'document', '2024-05-01T10:00:00.000Z')"),
             {id, patient, path, hash ? SqlValue(*hash) : SqlValue()});
        if (withState)
            exec(QStringLiteral("INSERT INTO sync_entity_state (entity_type, entity_id, version, is_tombstone, "
                                "last_event_id, updated_at) VALUES ('document', ?, 'v', 0, ?, 'now')"),
                 {id, QStringLiteral("ev-") + id});
    }
    QString patient(const QString& name)
    {
        return device->service->patients().createPatient(SyncStoredRow{{QStringLiteral("patient_name"), name}});
    }

    MediaStoreBinding media;
    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA1234"});
    std::unique_ptr<Device> device;
};

TEST_F(MediaRestoreAuthoritiesTest, DecisionsFollowBarriersOfAcceptedNamespacesUnderEverySpellingOfTheNumber)
{
    barrier(kTenant, QStringLiteral("123"));
    barrier(kTenant, QStringLiteral("P77"));
    barrier(QStringLiteral("another-clinic"), QStringLiteral("P5"));
    struct Case {
        QString path;
        MediaPublicationDecision expected;
    };
    const Case cases[] = {
        {ownedPath(QStringLiteral("P123")), MediaPublicationDecision::erased},
        {ownedPath(QStringLiteral("77")), MediaPublicationDecision::erased},
        {QStringLiteral("patients/profile_photos/P123.jpg"), MediaPublicationDecision::erased},
        {ownedPath(QStringLiteral("P5")), MediaPublicationDecision::allow},
        {ownedPath(QStringLiteral("P9")), MediaPublicationDecision::allow},
        {QStringLiteral("notes/loose.jpg"), MediaPublicationDecision::unavailable},
        {QStringLiteral("text_payload"), MediaPublicationDecision::unavailable},
        {QString(), MediaPublicationDecision::unavailable},
        {QString(64, u'c') + QStringLiteral("/provider-signatures/p-6162/") + kOwnerHash + QStringLiteral(".png"),
         MediaPublicationDecision::unavailable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decisions().mediaPublicationDecision(c.path), c.expected) << c.path.toStdString();

    // Publishing refuses the erased patient and a path without a patient; the action never runs.
    int ran = 0;
    MediaRestorePublication count{[&] { ++ran; }, std::nullopt, {}, {}};
    EXPECT_FALSE(decisions().publishMediaIfLive(ownedPath(QStringLiteral("P123")), count));
    EXPECT_FALSE(decisions().publishMediaIfLive(QStringLiteral("notes/loose.jpg"), count));
    EXPECT_FALSE(decisions().publishMediaIfLive(ownedPath(QStringLiteral("P9")), count, [](Database&) { return false; }));
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(decisions().publishMediaIfLive(ownedPath(QStringLiteral("P9")), count));
    EXPECT_EQ(ran, 1);
}

TEST_F(MediaRestoreAuthoritiesTest, OwnersMustAgreeAndTheCaptureGoesStaleWhenAnyOwnerChanges)
{
    const QString p = patient(QStringLiteral("Ravi"));
    const QString shared = ownedPath(p, QStringLiteral("scan.jpg"));
    document(QStringLiteral("d1"), p, shared, kOwnerHash);
    document(QStringLiteral("d2"), p, shared, kOwnerHash);
    auto authority = authorities().captureMediaRestoreAuthority(shared);
    ASSERT_TRUE(authority);
    EXPECT_EQ(authority->expectedContentHash, kOwnerHash);
    EXPECT_FALSE(authority->owner) << "two owners: no single owner";

    // Disagreeing owners give no authority; an owner without sync state gives none either.
    const QString split = ownedPath(p, QStringLiteral("split.jpg"));
    document(QStringLiteral("d3"), p, split, kOwnerHash);
    document(QStringLiteral("d4"), p, split, kOwnerOther);
    EXPECT_FALSE(authorities().captureMediaRestoreAuthority(split));
    const QString stateless = ownedPath(p, QStringLiteral("stateless.jpg"));
    document(QStringLiteral("d5"), p, stateless, kOwnerHash, false);
    EXPECT_FALSE(authorities().captureMediaRestoreAuthority(stateless));
    EXPECT_FALSE(authorities().captureMediaRestoreAuthority(ownedPath(p, QStringLiteral("nobody.jpg"))));

    // A document without a recorded hash: no expected hash, and it is the owner.
    const QString bare = ownedPath(p, QStringLiteral("bare.jpg"));
    document(QStringLiteral("d6"), p, bare, std::nullopt);
    const auto adoption = authorities().captureMediaRestoreAuthority(bare);
    ASSERT_TRUE(adoption);
    EXPECT_FALSE(adoption->expectedContentHash);
    ASSERT_TRUE(adoption->owner);
    EXPECT_EQ(adoption->owner->ownerType, QStringLiteral("document"));
    EXPECT_EQ(adoption->owner->ownerId, QStringLiteral("d6"));
    EXPECT_EQ(adoption->owner->eventId, QStringLiteral("ev-d6"));

    // Currency: a change elsewhere keeps it; a new event on an owner, a new owner, a removed
    // owner or a changed hash each make it stale.
    const auto current = [&] {
        return device->db()->transaction([&](Database& tx) { return authority->isCurrentInTransaction(tx); });
    };
    exec(QStringLiteral("UPDATE patients SET city = 'Pune' WHERE patient_number = ?"), {p});
    EXPECT_TRUE(current());
    // Each change is undone before the next, so that every capture starts from two agreeing owners.
    struct Change {
        QString change;
        QString undo;
    };
    const QList<Change> changes = {
        {QStringLiteral("UPDATE sync_entity_state SET last_event_id = 'ev-new' WHERE entity_id = 'd1'"),
         QStringLiteral("UPDATE sync_entity_state SET last_event_id = 'ev-d1' WHERE entity_id = 'd1'")},
        {QStringLiteral("UPDATE local_documents SET media_content_hash = '") + kOwnerOther + QStringLiteral("' WHERE id = 'd2'"),
         QStringLiteral("UPDATE local_documents SET media_content_hash = '") + kOwnerHash + QStringLiteral("' WHERE id = 'd2'")},
        {QStringLiteral("UPDATE local_documents SET deleted_at = 'now' WHERE id = 'd2'"),
         QStringLiteral("UPDATE local_documents SET deleted_at = NULL WHERE id = 'd2'")},
        {QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, media_content_hash, file_name, doc_type, "
                        "created_at) SELECT 'd7', patient_id, file_path, media_content_hash, file_name, doc_type, created_at "
                        "FROM local_documents WHERE id = 'd1'"),
         QStringLiteral("DELETE FROM local_documents WHERE id = 'd7'")},
    };
    // The sync state of the owner the last change adds: a live owner once its row is there.
    exec(QStringLiteral("INSERT INTO sync_entity_state (entity_type, entity_id, version, is_tombstone, last_event_id, "
                        "updated_at) VALUES ('document', 'd7', 'v', 0, 'ev-d7', 'now')"));
    for (const Change& c : changes) {
        authority = authorities().captureMediaRestoreAuthority(shared);
        ASSERT_TRUE(authority) << c.change.toStdString();
        exec(c.change);
        EXPECT_FALSE(current()) << c.change.toStdString();
        int ran = 0;
        EXPECT_FALSE(authority->publishIfCurrent(MediaRestorePublication{[&] { ++ran; }, std::nullopt, {}, {}}));
        EXPECT_EQ(ran, 0);
        exec(c.undo);
    }

    // Erasing the patient after the capture: nothing is published.
    const auto beforeErasure = authorities().captureMediaRestoreAuthority(bare);
    ASSERT_TRUE(beforeErasure);
    barrier(kTenant, p);
    int ran = 0;
    EXPECT_FALSE(beforeErasure->publishIfCurrent(MediaRestorePublication{[&] { ++ran; }, std::nullopt, {}, {}}));
    EXPECT_EQ(ran, 0);
}

TEST_F(MediaRestoreAuthoritiesTest, AcceptedRecoveriesNeedTheirRowAndOwnersAndTheBackupRowIsOnePerPath)
{
    const QString p = patient(QStringLiteral("Meera"));
    const QString path = ownedPath(p, QStringLiteral("xray.jpg"));
    document(QStringLiteral("d1"), p, path, kOwnerHash);
    device->queue().enqueueMediaRecovery(QStringLiteral("ev-d1"), path, kOwnerHash);
    SyncMediaRecoveryEntry entry = device->queue().dueMediaRecoveries(10).first();
    int ran = 0;
    const MediaRestorePublication publish{[&] { ++ran; }, kOwnerOther, {}, {}};
    EXPECT_TRUE(decisions().publishAcceptedMediaRecovery(entry, publish));
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(decisions().matchesLocalMediaPublication(path, kOwnerHash, kOwnerOther));
    EXPECT_FALSE(decisions().matchesLocalMediaPublication(path, kOwnerHash, kOwnerHash)) << "the content hash alone is not enough";

    // A re-requested row (new generation) or an owner of another content refuses.
    SyncMediaRecoveryEntry stale = entry;
    stale.requestGeneration += 1;
    EXPECT_FALSE(decisions().publishAcceptedMediaRecovery(stale, publish));
    exec(QStringLiteral("UPDATE local_documents SET media_content_hash = ? WHERE id = 'd1'"), {kOwnerOther});
    EXPECT_FALSE(decisions().publishAcceptedMediaRecovery(entry, publish));
    EXPECT_EQ(ran, 1);

    // Accounting a publication leaves exactly one backup row for the path, whatever came before.
    EXPECT_TRUE(decisions().accountMediaRecoveryForPublication(path, kOwnerHash));
    EXPECT_TRUE(decisions().accountMediaRecoveryForPublication(path, kOwnerOther));
    EXPECT_TRUE(decisions().accountMediaRecoveryForPublication(path, kOwnerOther));
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE path = ? "
                                           "AND substr(event_id, 1, 13) = 'local-backup:'"),
                            {path}),
              1);
    EXPECT_FALSE(decisions().accountMediaRecoveryForPublication(path, kOwnerHash.toUpper()));
    barrier(kTenant, p);
    EXPECT_FALSE(decisions().accountMediaRecoveryForPublication(path, kOwnerHash));
}

}  // namespace
