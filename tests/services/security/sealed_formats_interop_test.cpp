// Interoperability with an independent reader: a test-only Python script that uses
// Debian's python3-cryptography opens a Drive object, an archive-key transfer and a
// backup record sealed here, verifies a device signature and agrees on an ECDH
// secret; it seals a Drive object and a backup record of its own, which are opened
// here.

#include "security_test_support.h"
#include "services/security/backup_record_cipher.h"
#include "services/security/drive_archive_key_transfer.h"
#include "services/security/drive_object_crypto.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_key_agreement.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_canonical_json.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using sectest::hexOf;

namespace {

// Both the epoch keys and the manifest's clinic_id entries use this value, so the script works
// with the same clinic as the keys do.
const QString kClinic = QStringLiteral("3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b");

// The commitment is computed from the key bytes passed in, so a key and its commitment cannot
// disagree in these tests.
ActiveEpochKey epochKey(qint64 epoch, const QByteArray& key)
{
    const PointyCastleProtocolV2Crypto crypto;
    return ActiveEpochKey(kClinic, epoch, key, epochKeyCommitment(key, crypto));
}

// A failed ASSERT leaves only this helper: the failure is recorded, but the calling test carries
// on. The file is closed when f goes out of scope, so the bytes are written out before the helper
// returns.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty bytes, just like an empty file, so callers cannot
// tell the two apart.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(SealedFormatsInteropTest, PythonCryptographyReadsAndWritesTheFormats)
{
    // All exchanged files live in this directory, which is removed with its contents when the test
    // ends.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const PointyCastleProtocolV2Crypto crypto;

    // A Drive object large enough to be sealed on the worker.
    const ActiveEpochKey key = epochKey(7, crypto.randomBytes(32));
    const QString objectId = QStringLiteral("segments/device-1/000042");
    QByteArray payload;
    // The loop stops at the first multiple of 4,096 that reaches 100,000: 24 chunks give 98,304
    // bytes, so a 25th is added and the payload is 102,400 bytes.
    while (payload.size() < 100'000)
        payload += crypto.randomBytes(4'096);
    writeFile(dir.filePath("drive_object.json"), DriveObjectCrypto().seal(key, DriveObjectKind::segment, objectId, payload));
    // One plaintext serves for both replies: the manifest hands it to the script in hex, and the
    // two final checks compare against it.
    const QByteArray replyPlaintext = "sealed by the other side";

    // An archive-key transfer of three older epochs under epoch 12.
    const ActiveEpochKey active = epochKey(12, crypto.randomBytes(32));
    // The epochs are out of order on purpose of contrast with the ascending list of expected keys
    // built below.
    std::vector<ActiveEpochKey> archive{epochKey(9, crypto.randomBytes(32)), epochKey(3, crypto.randomBytes(32)),
                                        epochKey(11, crypto.randomBytes(32))};
    writeFile(dir.filePath("transfer.json"), DriveArchiveKeyTransfer().seal(active, archive));
    JsonArray expectedKeys;
    // Builds [epoch, key in hex] pairs in ascending epoch order. For e = 3 the inner loop passes
    // over epoch 9 and takes the second archive entry. An epoch added to the archive must be added
    // here too, or it is left out of the expected list.
    for (qint64 e : {3, 9, 11}) {
        for (const ActiveEpochKey& k : archive) {
            if (k.epoch() == e)
                expectedKeys.append(JsonArray{e, hexOf(k.key())});
        }
    }

    // A backup record.
    BackupRecordCipher cipher;
    const QByteArray recordKey = crypto.randomBytes(32);
    const QByteArray recordNonce = crypto.randomBytes(12);
    const QByteArray recordAad = "clinic-backup-v2/record/00001";
    const QByteArray record = crypto.randomBytes(5'000);
    // The third argument picks the direction: true seals here, false opens the reply at the end of
    // the test.
    writeFile(dir.filePath("record.bin"), cipher.transform(recordAad, record, true, recordKey, recordNonce).toByteArray());

    // A device signature and a key agreement.
    const QByteArray scalar = crypto.randomBytes(32).replace(0, 1, "\x01");
    // Scalars have a fixed width of 32 bytes, so the small value 42 is padded with 31 leading zero
    // bytes.
    const QByteArray peerScalar = QByteArray(31, '\0') + '\x2a';
    const QByteArray message = "Halvyra/v2/device-message";
    const QByteArray spki = P256PublicKey::forScalar(scalar).spki();

    // JSON has no byte type, so binary values travel as hex. The large plaintexts are represented
    // by their SHA-256 digests, while the reply plaintext is given in full because the script has
    // to seal it. The epochs 7 and 12 repeat the numbers given to epochKey above and must change
    // with them. For p256 the script gets the public key of one side and the private scalar of the
    // other, from which ECDH yields the same shared secret.
    const JsonObject manifest{
        {"drive_object", JsonObject{{"file", "drive_object.json"},
                                    {"epoch_key", hexOf(key.key())},
                                    {"commitment", hexOf(key.commitment())},
                                    {"clinic_id", kClinic},
                                    {"epoch", 7},
                                    {"kind", "segment"},
                                    {"object_id", objectId},
                                    {"plaintext_sha256", hexOf(crypto.sha256(payload))},
                                    {"reply_plaintext", hexOf(replyPlaintext)}}},
        {"archive_key_transfer", JsonObject{{"file", "transfer.json"},
                                            {"active_key", hexOf(active.key())},
                                            {"clinic_id", kClinic},
                                            {"epoch", 12},
                                            {"expected_keys", expectedKeys}}},
        {"backup_record", JsonObject{{"file", "record.bin"},
                                     {"key", hexOf(recordKey)},
                                     {"nonce", hexOf(recordNonce)},
                                     {"aad", hexOf(recordAad)},
                                     {"plaintext_sha256", hexOf(crypto.sha256(record))},
                                     {"reply_plaintext", hexOf(replyPlaintext)}}},
        {"p256", JsonObject{{"spki", hexOf(spki)},
                            {"message", hexOf(message)},
                            {"signature", hexOf(P256Ecdsa::signDeterministic(scalar, message))},
                            {"peer_scalar", hexOf(peerScalar)},
                            {"shared_secret", hexOf(P256KeyAgreement::sharedSecret(scalar, P256PublicKey::forScalar(peerScalar)))}}},
    };
    // The manifest names the other files and must be complete before the process starts, since the
    // directory path is the script's only argument.
    writeFile(dir.filePath("manifest.json"), ProtocolV2CanonicalJson::instance().encode(manifest));

    // Debian's interpreter, so that Debian's python3-cryptography is the one imported.
    QProcess python;
    // Standard error is merged into standard output, so a Python traceback shows up in the failure
    // messages below.
    python.setProcessChannelMode(QProcess::MergedChannels);
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(HALVYRA_SOURCE_DIR "/tests/services/security/interop/open_sealed_formats.py"), dir.path()});
    // There is no time limit here. The call also returns false when the interpreter could not be
    // started.
    ASSERT_TRUE(python.waitForFinished(-1));
    const QString output = QString::fromUtf8(python.readAll());
    // The exit status comes first because an exit code means nothing after a crash.
    ASSERT_EQ(python.exitStatus(), QProcess::NormalExit) << output.toStdString();
    ASSERT_EQ(python.exitCode(), 0) << output.toStdString();
    // The count matches the three archive epochs sealed above.
    EXPECT_TRUE(output.contains("archive-key transfer opened: 3 keys")) << output.toStdString();

    // The reply opens under the same key, kind and object id as the object sealed here.
    EXPECT_EQ(DriveObjectCrypto()
                  .open(readFile(dir.filePath("python_drive_object.json")), key, DriveObjectKind::segment, objectId)
                  .view(),
              replyPlaintext);
    EXPECT_EQ(cipher.transform(recordAad, readFile(dir.filePath("python_backup_record.bin")), false, recordKey, recordNonce)
                  .view(),
              replyPlaintext);
}

}  // namespace
