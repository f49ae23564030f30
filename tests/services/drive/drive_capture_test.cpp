// What Drive gets to see of a clinic: patients with distinctive names (Latin and Devanagari),
// phones and addresses are synced through the stand-in by segments and a snapshot, and another
// device pulls them. Nothing of them may appear in any object body, any object name (decoded
// from its "tovel_" form), any appProperty or any request the stand-in received (targets,
// headers and bodies), in UTF-8, UTF-16, base64 or base64url form.

#include "drive_sync_devices.h"

#include "runtime/byte_codecs.h"
#include "services/drive/drive_object_names.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QUrl>

namespace drive_capture_test {
using namespace drivesync;

// The byte forms a piece of text can take on the wire or in a stored object.
QList<QByteArray> formsOf(const QString& text)
{
    QList<QByteArray> encodings{text.toUtf8()};
    QByteArray le;
    QByteArray be;
    for (const QChar c : text) {
        le.append(char(c.unicode() & 0xff)).append(char(c.unicode() >> 8));
        be.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xff));
    }
    encodings << le << be;
    QList<QByteArray> forms = encodings;
    for (const QByteArray& bytes : encodings) {
        // At each of the three byte alignments a run can have inside a longer encoded text,
        // the characters fixed by whole 3-byte groups.
        for (int skip = 0; skip < 3; ++skip) {
            const QByteArray run = bytes.mid(skip);
            const qsizetype whole = run.size() / 3 * 4;
            if (whole < 8)
                continue;
            forms << ByteCodecs::base64Encode(run).toLatin1().left(whole);
            forms << ByteCodecs::base64UrlEncode(run, ByteCodecs::Padding::Padded).toLatin1().left(whole);
        }
    }
    return forms;
}

class DriveCaptureTest : public ::testing::Test {
protected:
    DriveCaptureTest() : drive(TestCertificateAuthority::shared(), standInOptions(clock.get()))
    {
        clock->set(Instant::fromUtc(2026, 12, 15, 9));
        drive.setRequestObserver([this](const LocalHttpsRequest& request) {
            std::lock_guard lock(_mutex);
            QByteArray seen = request.method + ' ' + request.target + '\n'
                              + QUrl::fromPercentEncoding(request.target).toUtf8() + '\n';
            for (const auto& [name, value] : request.headers)
                seen += name + ": " + value + '\n';
            seen += request.body;
            _requests.append(seen);
        });
    }
    void tick() { clock->set(clock->now().plusSeconds(1)); }

    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA0001", "DEVB0002"});
    FakeDriveServer drive;
    std::mutex _mutex;
    QList<QByteArray> _requests;
};

TEST_F(DriveCaptureTest, TheStandInNeverSeesAPatientsNamePhoneOrAddress)
{
    struct Seeded {
        QString name;
        QString mobile;
        QString locality;
        QString city;
    };
    const QList<Seeded> seeded{
        {QStringLiteral("Zorawar Quixotic Balasubramanyam"), QStringLiteral("9876501234"),
         QStringLiteral("Flat 7B Gulmohar Apartments"), QStringLiteral("Thiruvananthapuram")},
        {QStringLiteral("सुनीता शर्मा त्रिपाठी"), QStringLiteral("9123409876"), QStringLiteral("गांधी नगर मार्ग"),
         QStringLiteral("वाराणसी")},
        {QStringLiteral("Xiomara Devanagari-Kulkarni"), QStringLiteral("9988776655"),
         QStringLiteral("Plot 42 Banjara Hills Road"), QStringLiteral("Secunderabad")},
    };
    {
        Device a(dir.path() + QStringLiteral("/a"), QStringLiteral("DEVA0001"), clock, peers, drive);
        Device b(dir.path() + QStringLiteral("/b"), QStringLiteral("DEVB0002"), clock, peers, drive);
        for (const Seeded& s : seeded) {
            const QString number = a.registerPatient(s.name, s.mobile);
            SyncStoredRow edit{{QStringLiteral("patient_number"), number},
                               {QStringLiteral("patient_name"), s.name},
                               {QStringLiteral("mobile_number"), s.mobile},
                               {QStringLiteral("locality"), s.locality},
                               {QStringLiteral("city"), s.city}};
            ASSERT_TRUE(a.service->patients().upsertPatient(edit));
            tick();
        }
        ASSERT_EQ(a.sync->flushPendingEvents(), std::nullopt);
        tick();
        EXPECT_EQ(a.sync->publishDriveSnapshot().status, QStringLiteral("published"));
        tick();
        const DriveSyncResult pulled = b.sync->pullRemoteEvents();
        EXPECT_EQ(pulled.failedEvents, 0);
        // The data did travel: B has every patient, so the search below is over real traffic.
        for (const Seeded& s : seeded)
            EXPECT_EQ(b.count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_name = ? AND city = ?"),
                              {s.name, s.city}),
                      1)
                << s.name.toStdString();
    }

    // Everything the stand-in holds or was sent.
    QList<QPair<QString, QByteArray>> haystacks;
    for (const FakeDriveServer::File& file : drive.files(kAccount)) {
        haystacks.append({QStringLiteral("body of ") + file.name, drive.content(kAccount, file.id).value_or(QByteArray())});
        QByteArray described = file.name.toUtf8() + '\n';
        if (const std::optional<QString> logical = DriveObjectNames::logicalNameFromDriveName(file.name))
            described += logical->toUtf8() + '\n';
        for (const auto& [key, value] : file.appProperties)
            described += key.toUtf8() + '=' + value.toUtf8() + '\n';
        haystacks.append({QStringLiteral("name and properties of ") + file.name, described});
    }
    {
        std::lock_guard lock(_mutex);
        for (const QByteArray& request : _requests)
            haystacks.append({QStringLiteral("request ") + QString::fromLatin1(request.left(80)), request});
    }
    ASSERT_GE(drive.files(kAccount).size(), 2) << "a segment and a snapshot part at least";
    ASSERT_GT(haystacks.size(), 10);

    int checked = 0;
    for (const Seeded& s : seeded)
        for (const QString& text : {s.name, s.mobile, s.locality, s.city})
            for (const QByteArray& form : formsOf(text)) {
                ++checked;
                for (const auto& [where, bytes] : haystacks)
                    EXPECT_FALSE(bytes.contains(form)) << text.toStdString() << " found in " << where.toStdString();
            }
    EXPECT_GT(checked, 12 * 3);
}
}  // namespace drive_capture_test
