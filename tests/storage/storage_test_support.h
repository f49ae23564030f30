/*
 * Gives the storage tests file access, open options with or without a key, a way to run a program
 * on scripted input, and a page checker. A test can write a database through DatabaseFactory,
 * close it, then pass readFile's bytes and the raw key to checkPages.
 */
#pragma once

#include "storage/database.h"
#include "storage/database_factory.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

// Helpers shared by the storage tests.
namespace storage_test {

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    // A file that can't be opened gives the same empty bytes as an empty one; checkPages reports
    // both as a wrong size.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

inline DatabaseOpenOptions keyed(const QByteArray& key, int compat = 4)
{
    DatabaseOpenOptions o;
    o.key = SecureBuffer(QByteArrayView(key));
    o.cipherCompat = compat;
    o.singleInstance = false;
    return o;
}

inline DatabaseOpenOptions plain()
{
    DatabaseOpenOptions o;
    o.singleInstance = false;
    return o;
}

// A fixed raw key for tests that must not pay for key derivation.
inline QByteArray rawKeyHex() { return "2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99"; }
inline QByteArray rawKeyPragma() { return "x'" + rawKeyHex() + "'"; }

struct ProcessResult {
    // Stays -1 when the program never started, and is set to -1 when it crashed.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline ProcessResult runProgram(const QString& program, const QStringList& args, const QByteArray& input)
{
    QProcess p;
    p.start(program, args);
    ProcessResult r;
    if (!p.waitForStarted(-1))
        return r;
    p.write(input);
    // A program that reads its script to the end of input would otherwise wait for more, and the
    // unlimited wait below would not return.
    p.closeWriteChannel();
    p.waitForFinished(-1);
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

inline QString shellPath() { return QStringLiteral(HALVYRA_BINARY_DIR "/bin/halvyra-sql"); }

// An independent reading of SQLCipher's page format (OpenSSL only, none of the layer's code):
// verifies every page's MAC and decrypts page 1's header. Returns an empty text when the file
// checks out, else what was wrong.
inline QString checkPages(const QByteArray& file, const QByteArray& key32, int compat)
{
    const bool v4 = compat == 4;
    // The reserve at a page's end holds a 16-byte IV and then the MAC: 16 + 64 = 80, or 16 + 20 =
    // 36 rounded up to 48, a whole number of AES blocks.
    const int P = v4 ? 4096 : 1024, reserve = v4 ? 80 : 48, macSize = v4 ? 64 : 20;
    const EVP_MD* md = v4 ? EVP_sha512() : EVP_sha1();
    if (file.isEmpty() || file.size() % P)
        return QStringLiteral("size is not a whole number of pages");
    const QByteArray salt = file.left(16);
    QByteArray macSalt = salt;
    for (auto& b : macSalt)
        b = char(uchar(b) ^ 0x3a);
    unsigned char macKey[32];
    PKCS5_PBKDF2_HMAC(key32.constData(), 32, reinterpret_cast<const unsigned char*>(macSalt.constData()), 16, 2, md, 32, macKey);
    for (int n = 1; n <= file.size() / P; ++n) {
        const auto* page = reinterpret_cast<const unsigned char*>(file.constData()) + (n - 1) * P;
        const int off = n == 1 ? 16 : 0, end = P - reserve;
        // The MAC covers the ciphertext, the IV after it and the page number, low byte first, so a
        // page copied to another position fails. Page 1 leaves out its plain salt: with compat 4
        // that is 4016 - 16 + 16 = 4016 bytes before the number.
        QByteArray msg(reinterpret_cast<const char*>(page + off), end - off + 16);
        const unsigned char pg[4] = {uchar(n), uchar(n >> 8), uchar(n >> 16), uchar(n >> 24)};
        msg.append(reinterpret_cast<const char*>(pg), 4);
        unsigned char mac[64];
        unsigned int len = 0;
        HMAC(md, macKey, 32, reinterpret_cast<const unsigned char*>(msg.constData()), size_t(msg.size()), mac, &len);
        if (CRYPTO_memcmp(mac, page + end + 16, size_t(macSize)) != 0)
            return QStringLiteral("page %1: MAC does not verify").arg(n);
        if (n == 1) {
            unsigned char out[4096];
            int outLen = 0;
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key32.constData()), page + end);
            // The ciphertext is whole blocks without padding, 4000 bytes with compat 4; with
            // padding on, OpenSSL would hold back the last block.
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_DecryptUpdate(ctx, out, &outLen, page + 16, end - 16);
            EVP_CIPHER_CTX_free(ctx);
            // The salt takes the place of the header's first 16 bytes, so out[0] is header byte
            // 16: 0x10 0x00 there reads as 4096. out[4] is byte 20, the reserve.
            const int pageSize = out[0] << 8 | out[1];
            if (pageSize != P || out[4] != reserve)
                return QStringLiteral("page 1 header: page size %1, reserve %2").arg(pageSize).arg(out[4]);
        }
    }
    return QString();
}

inline QByteArray fromHex(const QByteArray& hex) { return QByteArray::fromHex(hex); }

}  // namespace storage_test
