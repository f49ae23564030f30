/*
 * Seals clinical media with AES-256-GCM under one stored key, reads it back, and carries out the
 * writes, restore staging and bulk sealing built on that format. A sealed file is magic, nonce,
 * ciphertext and tag, with its relative path as authenticated data. bind() must come before
 * anything that needs the key or the environment; the key is loaded or created on first use and
 * then cached in the shared StoreState. Writes queue per file and compare the database binding
 * captured at the call with the current one between steps. Reads choose by size and first bytes
 * between a small read, a whole read decrypted in place and the chunked stream.
 */
#include "services/media/clinical_media_store.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/media/clinic_storage_insufficient.h"
#include "services/media/clinical_media_environment.h"
#include "services/media/clinical_media_read_stream.h"
#include "services/media/durable_file_write.h"
#include "services/media/media_publication_chains.h"
#include "services/no_replace_file_moves.h"
#include "services/security/crypto_authentication_exception.h"
#include "services/security/crypto_primitives.h"
#include "services/security/openssl_cipher_context.h"
#include "services/security/sha256_stream.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <unistd.h>

// Sealed and plain files are told apart by these eight bytes alone, so with another value the
// files sealed so far would be taken for plain ones.
const QByteArray ClinicalMediaStore::kMagic = QByteArrayLiteral("HVMEDIA1");

namespace {
const QString kKeySetting = QStringLiteral("clinical_media_key_v1");

// Process-wide state behind the static methods. keyCopy() takes keyMutex and then, through
// environment(), environmentMutex; bind() takes them one after the other without nesting, so the
// two cannot deadlock. Keep that order in code that needs both.
struct StoreState {
    std::mutex environmentMutex;
    std::shared_ptr<ClinicalMediaEnvironment> environment;
    std::mutex keyMutex;
    std::optional<SecureBuffer> key;
    MediaPublicationChains chains;
};

// Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
// other static objects are initialized.
StoreState& state()
{
    static StoreState s;
    return s;
}

[[noreturn]] void restoreInProgress() { throw StateError(QStringLiteral("clinical_media_restore_in_progress")); }
[[noreturn]] void readSizeLimit() { throw FormatError(QStringLiteral("clinical_media_read_size_limit")); }

QString hexSha256(QByteArrayView bytes) { return ByteCodecs::hexEncode(CryptoPrimitives::sha256(bytes)); }

// magic ‖ nonce ‖ ciphertext ‖ tag, encrypted straight into the one output array (ciphertext
// is not secret; a large photo is touched once).
QByteArray sealInto(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView input)
{
    // GCM ciphertext is as long as its plaintext, so the size is known up front: 1,000 bytes give
    // 1,000 + kOverheadBytes, with the ciphertext at kHeaderBytes and the tag straight after it.
    QByteArray out(input.size() + ClinicalMediaStore::kOverheadBytes, Qt::Uninitialized);
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(p, ClinicalMediaStore::kMagic.constData(), std::size_t(ClinicalMediaStore::kMagicBytes));
    std::memcpy(p + ClinicalMediaStore::kMagicBytes, nonce.data(), std::size_t(ClinicalMediaStore::kNonceBytes));
    OpenSslCipherContext ctx = OpenSslCipherContext::aes256Gcm(key, nonce, true);
    ctx.authenticate(aad);
    ctx.update(input, p + ClinicalMediaStore::kHeaderBytes);
    // The tag can be fetched only once encryption has been finished.
    if (!ctx.finishEncryption())
        throw StateError(QStringLiteral("crypto_primitive_failed"));
    const QByteArray tag = ctx.tag();
    std::memcpy(p + ClinicalMediaStore::kHeaderBytes + input.size(), tag.constData(), std::size_t(tag.size()));
    return out;
}

// Reads at most expected + 1 bytes; more than expected means the file grew.
SecureBuffer readSmallStoredFile(QFile& file, qint64 expected)
{
    // For expected = 10 the first read asks for 11 bytes; if 10 arrive, the next asks for 1 and
    // gets 0 at the end. An eleventh byte fits the spare place and is reported as the size limit.
    // A file that shrank gives a shorter buffer and no error here.
    SecureBuffer buffer(std::size_t(expected) + 1);
    qint64 collected = 0;
    for (;;) {
        const qint64 n = file.read(buffer.chars() + collected, expected - collected + 1);
        if (n < 0)
            throw FormatError(QStringLiteral("clinical_media_read_failed"));
        if (n == 0)
            break;
        collected += n;
        if (collected > expected)
            readSizeLimit();
    }
    buffer.resize(std::size_t(collected));
    return buffer;
}

const QRegularExpression& purposePattern()
{
    static const QRegularExpression p(QStringLiteral("^[a-z0-9][a-z0-9/_-]{0,63}$"));
    return p;
}

QString validatedPurpose(const QString& purpose, const QString& value)
{
    // The purpose is used in trimmed form, 1 to 64 characters long. The value is checked for
    // emptiness but not trimmed, so "7" and "7 " give different digests.
    const QString trimmed = TextUtils::trim(purpose);
    if (!purposePattern().match(trimmed).hasMatch() || value.isEmpty())
        throw FormatError(QStringLiteral("clinical_index_digest_input_invalid"));
    return trimmed;
}

QString digestUnder(QByteArrayView key, const QString& purpose, const QString& value)
{
    // Two rounds of HMAC-SHA-256: the media key and the purpose give a subkey, and the subkey is
    // applied to the purpose and value. One value under two purposes thus gives unrelated digests.
    // A change to the label, the order or the separators would stop new digests from matching
    // earlier ones.
    QByteArray subkeyInput = QByteArrayLiteral("tessaro/watched-folder/index-subkey/v1");
    subkeyInput.append('\0').append(purpose.toUtf8());
    QByteArray subkey = CryptoPrimitives::hmacSha256(key, subkeyInput);
    QByteArray input = purpose.toUtf8();
    // The zero byte marks where the purpose ends, and the purpose pattern admits none. Without it,
    // "a" with "bc" and "ab" with "c" would give the same input here.
    input.append('\0').append(value.toUtf8());
    const QByteArray digest = CryptoPrimitives::hmacSha256(subkey, input);
    SecureBuffer::wipe(subkey);
    SecureBuffer::wipe(input);
    // 67 characters in all: the "v1:" prefix and 64 hex digits.
    return QStringLiteral("v1:") + ByteCodecs::hexEncode(digest);
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Binding and key

void ClinicalMediaStore::bind(std::shared_ptr<ClinicalMediaEnvironment> environment)
{
    StoreState& s = state();
    {
        std::lock_guard lock(s.environmentMutex);
        // The environment changes before the cached key is dropped. In the other order, a
        // keyCopy() in between could reload the old database's key and leave it cached for the new
        // one.
        s.environment = std::move(environment);
    }
    std::lock_guard lock(s.keyMutex);
    s.key.reset();
}

std::shared_ptr<ClinicalMediaEnvironment> ClinicalMediaStore::environment()
{
    StoreState& s = state();
    std::lock_guard lock(s.environmentMutex);
    if (!s.environment)
        throw StateError(QStringLiteral("clinical_media_database_unavailable"));
    return s.environment;
}

// Gives the caller a copy of its own, from the cache, from the stored text or, when that is absent
// or blank, from a new random key. A stored text that does not decode to 32 bytes throws and is
// not replaced, because files sealed under the old key could not be opened with a new one.
SecureBuffer ClinicalMediaStore::keyCopy()
{
    StoreState& s = state();
    // Held through the load: concurrent first uses share one load (and one key).
    std::lock_guard lock(s.keyMutex);
    if (s.key)
        return s.key->clone();
    const auto env = environment();
    auto decode = [](const QString& text) {
        std::optional<QByteArray> raw = ByteCodecs::base64Decode(TextUtils::trim(text));
        if (!raw)
            throw FormatError(QStringLiteral("clinical_media_key_invalid"));
        SecureBuffer key = SecureBuffer::takeFrom(*raw);
        if (key.size() != 32)
            throw StateError(QStringLiteral("The clinical media key is the wrong length."));
        return key;
    };
    const std::optional<QString> stored = env->readMediaKeyText();
    if (stored && !TextUtils::trim(*stored).isEmpty()) {
        s.key = decode(*stored);
        return s.key->clone();
    }
    SecureBuffer fresh = SecureRandom::secretBytes(32);
    env->storeMediaKeyText(ByteCodecs::base64Encode(fresh.view()));
    const std::optional<QString> reread = env->readMediaKeyText();
    // The key must read back exactly as written: media sealed under a key that was not
    // kept could never be opened again.
    if (!reread || TextUtils::trim(*reread).isEmpty() || !decode(*reread).constantTimeEquals(fresh.view()))
        throw StateError(QStringLiteral(
            "The clinical media key could not be stored; refusing to write media that could never be opened again."));
    // Cached only after the read-back, so a key that failed to store is not handed out and the
    // next call starts over.
    s.key = std::move(fresh);
    return s.key->clone();
}

// Loads the key into the cache ahead of time, so that a missing binding or a malformed key shows
// here rather than in the first read. Like other first uses, it may create the key.
void ClinicalMediaStore::prepareForRead() { (void)keyCopy(); }

// Notes the database handle and binding generation that a change starts under, for checkBinding()
// to compare with later.
ClinicalMediaStore::Binding ClinicalMediaStore::captureBinding()
{
    const auto env = environment();
    return Binding{env->databaseHandleIdentity(), env->readBindingGeneration()};
}

// Asks the environment bound at this moment, so a new bind() since the capture is noticed too.
// "Unavailable" means that no media changes are admitted now; "changed" means that a tenant
// transition is running or that the handle or generation is no longer the captured one.
void ClinicalMediaStore::checkBinding(const Binding& binding)
{
    const auto env = environment();
    if (!env->admitsClinicalMediaMutations())
        throw StateError(QStringLiteral("clinical_media_database_unavailable"));
    if (env->tenantBindingTransitionActive() || env->databaseHandleIdentity() != binding.handle
        || env->readBindingGeneration() != binding.generation)
        throw StateError(QStringLiteral("clinical_media_database_changed"));
}

// ---------------------------------------------------------------------------------------------
// Format

bool ClinicalMediaStore::looksEncrypted(QByteArrayView bytes)
{
    // Looks at the prefix and nothing more: true does not promise that the file will open, and a
    // plain file that happens to begin with these bytes counts as sealed. Input shorter than the
    // magic counts as plain.
    return bytes.size() >= kMagicBytes && std::memcmp(bytes.data(), kMagic.constData(), std::size_t(kMagicBytes)) == 0;
}

bool ClinicalMediaStore::shouldSeal(QStringView relativePath)
{
    // Judged by the first path segment, with backslashes read as slashes: "doctor_profile\a.png"
    // has the head "doctor_profile" and stays plain, while "patients/7/a.png" is sealed. The
    // comparison is case-sensitive, so a head spelled in any other way is sealed.
    const QString normalized = relativePath.toString().replace(u'\\', u'/');
    const qsizetype slash = normalized.indexOf(u'/');
    const QStringView head = slash < 0 ? QStringView(normalized) : QStringView(normalized).left(slash);
    return !(head == u"doctor_profile" || head == u"recall_profile" || head == u"refer_profile");
}

// The path goes in exactly as given, without evening out separators or case, so open() must
// receive the identical string.
QByteArray ClinicalMediaStore::seal(const QString& relativePath, QByteArrayView plaintext)
{
    SecureBuffer key = keyCopy();
    // Drawn anew for each call, because GCM loses its protection when one key and nonce pair
    // serves two plaintexts. Sealing the same bytes twice therefore gives different files.
    const QByteArray nonce = SecureRandom::bytes(kNonceBytes);
    return sealInto(key.view(), nonce, relativePath.toUtf8(), plaintext);
}

// The content decides first: sealed bytes are decrypted whatever the path, and plain bytes are
// copied out for a folder that stays plain and refused elsewhere.
SecureBuffer ClinicalMediaStore::open(const QString& relativePath, QByteArrayView stored)
{
    if (!looksEncrypted(stored)) {
        if (shouldSeal(relativePath))
            throw FormatError(QStringLiteral("clinical_media_not_sealed"));
        return SecureBuffer(stored);
    }
    // Up to kHeaderBytes there is neither ciphertext nor tag, which is reported as truncation;
    // between that and kOverheadBytes the tag is incomplete and counts as failed authentication.
    // Exactly kOverheadBytes is valid and holds an empty plaintext.
    if (stored.size() <= kHeaderBytes)
        throw FormatError(QStringLiteral("Clinical media file is truncated."));
    if (stored.size() < kOverheadBytes)
        throw CryptoAuthenticationException();
    SecureBuffer key = keyCopy();
    const QByteArrayView nonce = stored.sliced(kMagicBytes, kNonceBytes);
    const QByteArrayView body = stored.sliced(kHeaderBytes, stored.size() - kOverheadBytes);
    const QByteArrayView tag = stored.last(kTagBytes);
    std::optional<SecureBuffer> plain = CryptoPrimitives::aes256GcmDecrypt(key.view(), nonce, relativePath.toUtf8(), body, tag);
    if (!plain)
        throw CryptoAuthenticationException();
    return std::move(*plain);
}

// ---------------------------------------------------------------------------------------------
// Files

std::optional<SecureBuffer> ClinicalMediaStore::readFile(const QString& file, const QString& relativePath,
                                                         std::optional<qint64> maxPlaintextBytes)
{
    // Ordinary readers refuse a plain file at a sealed path; moveFile() passes true instead.
    return readFileImpl(file, relativePath, maxPlaintextBytes, false);
}

// A file that is absent, or that cannot be opened when first tried here, gives nullopt; one that
// is damaged, too large or refused throws.
std::optional<SecureBuffer> ClinicalMediaStore::readFileImpl(const QString& file, const QString& relativePath,
                                                             std::optional<qint64> maxPlaintextBytes, bool acceptLegacyPlain)
{
    if (maxPlaintextBytes && *maxPlaintextBytes < 0)
        throw ArgumentError(QStringLiteral("maxPlaintextBytes"), QStringLiteral("must not be negative"));
    QFile f(file);
    if (!QFileInfo(file).isFile())
        return std::nullopt;
    const qint64 length = QFileInfo(file).size();
    // Decides by file size before anything is read. It allows for the sealing overhead, so it is
    // not exact for plain files: with a cap of 100, a plain file of 110 bytes passes here and is
    // refused later by the check on its content.
    if (maxPlaintextBytes && length > *maxPlaintextBytes + kOverheadBytes)
        readSizeLimit();
    const bool requireSealed = !acceptLegacyPlain && shouldSeal(relativePath);
    // Below one chunk the stored bytes are read whole and handed to open(), so failures of these
    // files carry open()'s own errors and not the stream's general one.
    if (length < kChunkBytes) {
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        SecureBuffer stored = readSmallStoredFile(f, length);
        f.close();
        if (!looksEncrypted(stored.view())) {
            if (requireSealed)
                throw FormatError(QStringLiteral("clinical_media_not_sealed"));
            if (maxPlaintextBytes && qint64(stored.size()) > *maxPlaintextBytes)
                readSizeLimit();
            return stored;
        }
        SecureBuffer plain = open(relativePath, stored.view());
        if (maxPlaintextBytes && qint64(plain.size()) > *maxPlaintextBytes)
            readSizeLimit();
        return plain;
    }
    // From here the file was at least one chunk long. Its first bytes choose the route: sealed
    // files up to kWholeReadBytes are opened whole, while larger sealed ones and plain ones are
    // streamed, with the key left empty for plain.
    SecureBuffer key;
    {
        char head[kMagicBytes] = {};
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        const qint64 n = f.read(head, kMagicBytes);
        const bool sealed = n == kMagicBytes && looksEncrypted(QByteArrayView(head, kMagicBytes));
        SecureBuffer::wipe(head, sizeof head);
        if (sealed && length <= kWholeReadBytes && f.seek(0)) {
            // A sealed file of a media file's size is read and opened whole: the ciphertext goes
            // straight into the plaintext's buffer and is decrypted where it lies.
            std::optional<SecureBuffer> plain = openWhole(f, relativePath, length);
            f.close();
            if (plain && maxPlaintextBytes && qint64(plain->size()) > *maxPlaintextBytes)
                readSizeLimit();
            return plain;
        }
        f.close();
        if (sealed)
            key = keyCopy();
    }
    // Without a cap the file's length serves as one, since the plaintext is never longer than the
    // stored file. The stream opens the file again by name and judges for itself whether it is
    // sealed.
    ClinicalMediaReadStream stream(file, relativePath, std::move(key), maxPlaintextBytes.value_or(length), requireSealed);
    // The exact size for a sealed file, so its chunks fit without growing the buffer. A plain file
    // is kOverheadBytes longer, and the loop extends the buffer for it.
    SecureBuffer collected(std::size_t(qMax<qint64>(length - kOverheadBytes, 0)));
    std::size_t used = 0;
    // next() throws on a failed tag, so the collected plaintext is returned only after the end of
    // the file has been verified.
    while (std::optional<SecureBuffer> chunk = stream.next()) {
        if (used + chunk->size() > collected.size())
            collected.resize(used + chunk->size());
        std::memcpy(collected.data() + used, chunk->data(), chunk->size());
        used += chunk->size();
    }
    collected.resize(used);
    return collected;
}

// Expects f open at its start and the length the caller measured. Header, ciphertext and tag go
// into separate buffers, and the plaintext is returned only once the tag has been verified.
std::optional<SecureBuffer> ClinicalMediaStore::openWhole(QFile& f, const QString& relativePath, qint64 length)
{
    // Failures are those of the streamed read, with its reason in the debug log.
    const auto failed = [](const char* reason) -> std::optional<SecureBuffer> {
        HV_DEBUG("[Media] ", QString::fromLatin1(reason));
        throw FormatError(QStringLiteral("clinical_media_stream_failed"));
    };
    if (length < kOverheadBytes)
        return failed("clinical_media_stream_truncated");
    unsigned char header[kHeaderBytes];
    unsigned char tag[kTagBytes + 1];
    SecureBuffer plain(std::size_t(length - kOverheadBytes));
    // A read may give fewer bytes than asked for, so it is repeated. Reaching the end early counts
    // as a failure, because the file was longer when it was measured; a size of 0 succeeds at
    // once.
    const auto readExactly = [&f](void* into, qint64 size) {
        qint64 done = 0;
        while (done < size) {
            const qint64 n = f.read(static_cast<char*>(into) + done, size - done);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    };
    if (!readExactly(header, kHeaderBytes) || !readExactly(plain.data(), qint64(plain.size()))
        || !readExactly(tag, kTagBytes))
        return failed("clinical_media_stream_changed");
    // One byte more than the length found means the file grew while it was read.
    if (f.read(reinterpret_cast<char*>(tag + kTagBytes), 1) != 0)
        return failed("clinical_media_stream_changed");
    // Checked again because these bytes come from a second read, and the file may have been
    // rewritten since the first.
    if (!looksEncrypted(QByteArrayView(reinterpret_cast<const char*>(header), kHeaderBytes)))
        return failed("clinical_media_stream_changed");
    SecureBuffer key = keyCopy();
    OpenSslCipherContext ctx = OpenSslCipherContext::aes256Gcm(
        key.view(), QByteArrayView(reinterpret_cast<const char*>(header + kMagicBytes), kNonceBytes), false);
    // The context has taken in the key by now, so this copy need not live through the decryption.
    key.clear();
    ctx.authenticate(relativePath.toUtf8());
    // With a length of exactly kOverheadBytes there is nothing to feed, but the tag is still
    // checked below.
    if (!plain.isEmpty())
        ctx.update(plain.view(), plain.data());
    if (!ctx.finishDecryption(QByteArrayView(reinterpret_cast<const char*>(tag), kTagBytes)))
        return failed("clinical_media_stream_authentication");
    return plain;
}

// Publishes bytes at file in that file's queue turn: beforeWrite gets the hash, the content is
// sealed if the path asks for it and replaced durably, and afterWrite gets the hash of what was
// read back. Both hashes are hex SHA-256 of the plaintext, so they can be compared directly. A
// callback refuses the write by throwing.
void ClinicalMediaStore::writeFile(const QString& file, const QString& relativePath, QByteArrayView bytes,
                                   const WriteCallbacks& callbacks)
{
    // Captured before queueing, so a database that is switched while this write waits is noticed
    // at the first check.
    const Binding binding = captureBinding();
    // A copy of its own, so that what is hashed, sealed and written stays the same even if the
    // caller's buffer changes during the callbacks.
    SecureBuffer copy(bytes);
    withFilePublication(file, [&] {
        if (callbacks.beforeWrite)
            callbacks.beforeWrite(hexSha256(copy.view()));
        // Repeated after steps that take time or run a callback, since the binding can change in
        // between. Up to the replacement, a failed check leaves the existing file as it was.
        checkBinding(binding);
        const QFileInfo info(file);
        if (!QDir().mkpath(info.absolutePath()))
            throw StateError(QStringLiteral("clinical_media_write_failed"));
        checkBinding(binding);
        QByteArray sealed;
        const bool sealing = shouldSeal(relativePath);
        if (sealing)
            sealed = seal(relativePath, copy.view());
        checkBinding(binding);
        // The file being replaced is kept under a second name until every later step has
        // passed: a write whose read-back, callback or binding fails after the rename puts
        // the earlier file back (or removes the new one), so a failed publication leaves
        // the disk as it found it.
        const QString kept = file + u'.' + ByteCodecs::hexEncode(SecureRandom::bytes(6)) + QStringLiteral(".previous.sealing");
        // A hard link gives the old content a second name without copying it, such as
        // "a.jpg.0a1b2c3d4e5f.previous.sealing"; the random part keeps separate writes apart. If
        // the link cannot be made, the write stops with nothing replaced.
        const bool hadFile = QFileInfo(file).isFile();
        if (hadFile && NoReplaceFileMoves::hardLink(file, kept))
            throw StateError(QStringLiteral("clinical_media_write_failed"));
        try {
            DurableFileWrite::replace(file, sealing ? QByteArrayView(sealed) : copy.view());
            SecureBuffer::wipe(sealed);
            checkBinding(binding);
            // Reading back through readFile() shows that the file opens under its path with the
            // key in use, not merely that bytes were written. Without afterWrite this step is left
            // out.
            if (callbacks.afterWrite) {
                std::optional<SecureBuffer> back = readFile(file, relativePath);
                if (!back)
                    throw StateError(QStringLiteral("clinical_media_write_readback_missing"));
                checkBinding(binding);
                callbacks.afterWrite(hexSha256(back->view()));
                checkBinding(binding);
            }
        } catch (...) {
            SecureBuffer::wipe(sealed);
            // rename() puts the old content over a replaced file in one step, so a concurrent
            // reader finds one or the other and no gap.
            if (hadFile)
                ::rename(QFile::encodeName(kept).constData(), QFile::encodeName(file).constData());
            else
                QFile::remove(file);
            // The rollback changes directory entries, not file content, so it is the directory
            // that has to be synced for the change to last.
            NoReplaceFileMoves::syncDirectory(info.absolutePath());
            throw;
        }
        if (hadFile)
            QFile::remove(kept);
    });
}

// Makes the path absolute and removes "." and "..", so "/m/a/../b.jpg" and "/m/b.jpg" share a
// chain. Symbolic links are not resolved: a file reached through a link has another key.
QString ClinicalMediaStore::publicationKey(const QString& file)
{
    // Linux file names are case-sensitive: two spellings that differ in case are two files.
    return QDir::cleanPath(QFileInfo(file).absoluteFilePath());
}

namespace {
// Queues action on one chain: refused at once during a restore; at its turn the database
// must still admit media mutations under the generation seen at the call.
void runChained(MediaPublicationChains::Family family, const QString& key,
                const std::shared_ptr<ClinicalMediaEnvironment>& env, const std::function<void()>& action)
{
    if (env->awaitsRestoreRecovery())
        restoreInProgress();
    // Compared again at the action's turn, because work queued for one database must not run
    // against the next one.
    const std::uint64_t generation = env->readBindingGeneration();
    state().chains.run(family, key, [] { restoreInProgress(); },
                       [&] {
                           if (!env->admitsClinicalMediaMutations())
                               throw StateError(QStringLiteral("clinical_media_database_unavailable"));
                           if (env->readBindingGeneration() != generation)
                               throw StateError(QStringLiteral("clinical_media_database_changed"));
                       },
                       action);
}
} // namespace

// The callers here pass lambdas that use their locals by reference, so the action must have ended
// by the time this returns.
void ClinicalMediaStore::withFilePublication(const QString& file, const std::function<void()>& action)
{
    runChained(MediaPublicationChains::Family::Publication, publicationKey(file), environment(), action);
}

// Builds the same key as withFilePublication(), so different spellings of one path are counted
// together.
int ClinicalMediaStore::queuedPublications(const QString& file)
{
    return state().chains.pending(MediaPublicationChains::Family::Publication, publicationKey(file));
}

void ClinicalMediaStore::withRemoteMutation(const QString& relativePath, const std::function<void()>& action)
{
    // "Patients\7\A.jpg" and "patients/7/a.jpg" queue together here, unlike file publications,
    // whose key keeps the case.
    const QString key = QString(relativePath).replace(u'\\', u'/').toLower();
    if (key.isEmpty())
        throw ArgumentError(QStringLiteral("relativePath"), QStringLiteral("must not be empty"));
    runChained(MediaPublicationChains::Family::RemoteMutation, key, environment(), action);
}

void ClinicalMediaStore::withRestoreExclusion(const std::function<void()>& action)
{
    // The recovery state is passed as a question rather than an answer, so that the chains can ask
    // for its current value when they decide.
    const auto env = environment();
    state().chains.runExclusive([&] { return env->awaitsRestoreRecovery(); }, [] { restoreInProgress(); }, action);
}

// ---------------------------------------------------------------------------------------------
// Keyed index digests

QString ClinicalMediaStore::keyedIndexDigest(const QString& purpose, const QString& value)
{
    // Needs a bound environment, and a first call may create the media key;
    // existingKeyedIndexDigest() creates none.
    const QString trimmed = validatedPurpose(purpose, value);
    SecureBuffer key = keyCopy();
    return digestUnder(key.view(), trimmed, value);
}

// Gives the digest that keyedIndexDigest() gives for "watched-folder/patient-scope" under the same
// key, but takes the key from the caller's text or through the given transaction, without the
// cache or its lock. nullopt means that there is no key yet, because the row is missing or the
// text is blank; a malformed key throws.
std::optional<QString> ClinicalMediaStore::existingKeyedIndexDigest(Database& transaction,
                                                                    const std::optional<QString>& storedKeyText,
                                                                    const QString& value)
{
    const QString purpose = validatedPurpose(QStringLiteral("watched-folder/patient-scope"), value);
    std::optional<QString> text = storedKeyText;
    if (!text) {
        const QList<SqlRow> rows = transaction.query(
            QStringLiteral("SELECT value FROM device_settings WHERE key = ? LIMIT 1"), {SqlValue(kKeySetting)});
        if (rows.isEmpty())
            return std::nullopt;
        const SqlValue& v = rows.first().at(0);
        if (v.type() != SqlValue::Type::Text)
            throw FormatError(QStringLiteral("clinical_media_key_invalid"));
        text = v.text();
    }
    const QString trimmed = TextUtils::trim(*text);
    if (trimmed.isEmpty())
        return std::nullopt;
    std::optional<QByteArray> raw = ByteCodecs::base64Decode(trimmed);
    // Decoded bytes of the wrong length may still be key material, so they are wiped before the
    // error is thrown.
    if (!raw || raw->size() != 32) {
        if (raw)
            SecureBuffer::wipe(*raw);
        throw FormatError(QStringLiteral("clinical_media_key_invalid"));
    }
    SecureBuffer key = SecureBuffer::takeFrom(*raw);
    return digestUnder(key.view(), purpose, value);
}

// ---------------------------------------------------------------------------------------------
// Streams, restore staging, the sealing pass and copies

std::unique_ptr<ClinicalMediaReadStream> ClinicalMediaStore::readProvisionalBackupStream(const QString& file,
                                                                                         const QString& relativePath,
                                                                                         qint64 maxPlaintextBytes)
{
    if (maxPlaintextBytes < 0)
        throw ArgumentError(QStringLiteral("maxPlaintextBytes"), QStringLiteral("must not be negative"));
    // Peeks at the first bytes just to learn whether a key is needed. A file that cannot be opened
    // counts as plain here, and the failure comes at the stream's first read.
    bool sealed = false;
    {
        QFile f(file);
        char head[kMagicBytes] = {};
        if (f.open(QIODevice::ReadOnly))
            sealed = f.read(head, kMagicBytes) == kMagicBytes && looksEncrypted(QByteArrayView(head, kMagicBytes));
        SecureBuffer::wipe(head, sizeof head);
    }
    return std::make_unique<ClinicalMediaReadStream>(file, relativePath, sealed ? keyCopy() : SecureBuffer(),
                                                     maxPlaintextBytes, shouldSeal(relativePath));
}

namespace {
[[noreturn]] void stagingFailed() { throw FormatError(QStringLiteral("clinical_media_restore_staging_failed")); }

// Copies source to target in chunks while checking the plaintext's length and SHA-256. A non-empty
// key seals the target under relativePath; an empty one writes it plain. A sealed source is
// decrypted with its own label and key and encrypted anew, as neither need match the target's. A
// failure can leave a partial target, which goes with the caller's temporary folder.
void stageCopy(const QString& source, const QString& target, const QString& relativePath, const SecureBuffer& key,
               const QString& contentHash, qint64 maxBytes, ClinicalMediaStore::StagedFlush flush,
               const ClinicalMediaStore::SealedSource* sealedSource)
{
    const QFileInfo info(source);
    // isFile() follows symbolic links, so links have to be refused separately.
    if (!info.isFile() || info.isSymLink())
        stagingFailed();
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        stagingFailed();
    // The length of the plaintext, which is what maxBytes and contentHash refer to: a sealed
    // source of 1,000 + kOverheadBytes bytes counts as 1,000. A negative result means that the
    // source is too short to be a sealed file.
    const qint64 length = sealedSource ? in.size() - ClinicalMediaStore::kOverheadBytes : in.size();
    if (length < 0 || length > maxBytes)
        stagingFailed();
    std::unique_ptr<ClinicalMediaReadStream> sealedIn;
    if (sealedSource) {
        in.close();
        // The cap is the expected plaintext length and sealing is required, so a plain file
        // offered as a sealed source fails in the stream.
        sealedIn = std::make_unique<ClinicalMediaReadStream>(source, sealedSource->label, SecureBuffer(sealedSource->key),
                                                             length, true);
    }
    // Checked before the target is created. The sealing overhead is counted even when the target
    // will be plain.
    DurableFileWrite::requireFreeSpace(QFileInfo(target).absolutePath(), length + ClinicalMediaStore::kOverheadBytes);
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        stagingFailed();
    auto put = [&](const void* data, qsizetype n) {
        if (n > 0 && out.write(static_cast<const char*>(data), n) != n)
            stagingFailed();
    };
    std::optional<OpenSslCipherContext> cipher;
    // Writes the layout of sealInto() piece by piece: the header here, the ciphertext in the loop
    // and the tag at the end.
    if (!key.isEmpty()) {
        const QByteArray nonce = SecureRandom::bytes(ClinicalMediaStore::kNonceBytes);
        cipher.emplace(OpenSslCipherContext::aes256Gcm(key.view(), nonce, true));
        cipher->authenticate(relativePath.toUtf8());
        put(ClinicalMediaStore::kMagic.constData(), ClinicalMediaStore::kMagicBytes);
        put(nonce.constData(), nonce.size());
    }
    Sha256Stream hash;  // OpenSSL's digest: several times faster than Qt's own
    SecureBuffer chunk(static_cast<std::size_t>(ClinicalMediaStore::kChunkBytes));
    SecureBuffer sealed(static_cast<std::size_t>(ClinicalMediaStore::kChunkBytes));
    qint64 total = 0;
    for (;;) {
        // Both sources signal their end with 0. The stream gets there only after verifying the
        // source's tag, and its failures arrive as exceptions; a negative count comes from the
        // plain file.
        const qint64 n = sealedIn ? qint64(sealedIn->readInto(chunk.chars(), ClinicalMediaStore::kChunkBytes))
                                  : in.read(chunk.chars(), ClinicalMediaStore::kChunkBytes);
        if (n < 0)
            stagingFailed();
        if (n == 0)
            break;
        total += n;
        // Stops a source that has grown; one that has shrunk is caught by the comparison after the
        // loop.
        if (total > length || total > maxBytes)
            stagingFailed();
        const QByteArrayView piece(chunk.constChars(), n);
        hash.update(piece);
        if (cipher) {
            cipher->update(piece, sealed.data());
            put(sealed.data(), n);
        } else {
            put(piece.data(), n);
        }
    }
    // Compared before the tag is written, so a sealed target with the wrong content stays without
    // its tag and cannot be opened.
    if (total != length || ByteCodecs::hexEncode(hash.finish()) != contentHash)
        stagingFailed();
    if (cipher) {
        if (!cipher->finishEncryption())
            stagingFailed();
        const QByteArray tag = cipher->tag();
        put(tag.constData(), tag.size());
    }
    // Qt's own buffer has to reach the kernel first, because the sync calls below cover only what
    // the kernel already holds.
    if (!out.flush())
        stagingFailed();
    if (flush == ClinicalMediaStore::StagedFlush::byCaller)
        ::sync_file_range(out.handle(), 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint; the caller's fsync is the proof
    else if (::fsync(out.handle()) != 0)
        stagingFailed();
    out.close();
}
} // namespace

// Puts a checked copy into a new folder of its own below stagingRoot and returns the copy's path;
// from then on the caller owns both file and folder. A malformed hash or negative limit is an
// ArgumentError, and failures to copy, other than too little space, become one staging error.
QString ClinicalMediaStore::stageRestoreFile(const QString& contentHash, qint64 maxBytes, const QString& stagingRoot,
                                             const QString& relativePath, const QString& sourceFile,
                                             StagedFlush flush, const SealedSource* sealedSource)
{
    static const QRegularExpression hashPattern(QStringLiteral("^[0-9a-f]{64}$"));
    if (maxBytes < 0 || !hashPattern.match(contentHash).hasMatch())
        throw ArgumentError(QStringLiteral("descriptor"), QStringLiteral("clinical_media_restore_descriptor"));
    // An empty key is how stageCopy() learns that the target stays plain.
    SecureBuffer key = shouldSeal(relativePath) ? keyCopy() : SecureBuffer();
    // Resolves symbolic links, and gives an empty string for a folder that does not exist.
    const QString root = QFileInfo(stagingRoot).canonicalFilePath();
    if (root.isEmpty())
        stagingFailed();
    // The six X become random characters. Until setAutoRemove(false) below, the folder removes
    // itself and its content when the scope is left, which cleans up after a failed copy.
    QTemporaryDir folder(root + QStringLiteral("/.halvyra-media-restore-XXXXXX"));
    if (!folder.isValid())
        stagingFailed();
    const QString staged = folder.filePath(QStringLiteral("media.part"));
    try {
        stageCopy(sourceFile, staged, relativePath, key, contentHash, maxBytes, flush, sealedSource);
    } catch (const ClinicStorageInsufficient&) {
        throw;  // the restore reports a full disk as such
    } catch (...) {
        stagingFailed();
    }
    folder.setAutoRemove(false);
    return staged;
}

namespace {
// The path of file below root with "/" separators, or nullopt when it is not below it.
std::optional<QString> relativeWithin(const QString& root, const QString& file)
{
    // For the root "/data", "/data/patients/7/a.jpg" gives "patients/7/a.jpg". The slash added to
    // the root keeps "/database/a.jpg" from counting as lying below "/data".
    QString r = QString(root).replace(u'\\', u'/');
    if (!r.endsWith(u'/'))
        r += u'/';
    const QString f = QString(file).replace(u'\\', u'/');
    if (!f.startsWith(r))
        return std::nullopt;
    return f.mid(r.size());
}

// Seals the plain files below folder one by one and returns how many it sealed. Each file is read
// and replaced within its publication turn, so a queued writeFile() cannot have its newer content
// overwritten by an older reading. A standard exception for one file adds to failures, and the
// walk goes on.
int sealTree(const QString& root, const QString& folder, int& failures, const std::function<void()>& afterEachSealed)
{
    int sealedCount = 0;
    // Hidden and system files are included; linked files are left out, and linked folders are not
    // entered.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const std::optional<QString> rel = relativeWithin(root, path);
        if (!rel || !rel->contains(u'/') || DurableFileWrite::isTemporarySibling(*rel)
            || !ClinicalMediaStore::shouldSeal(*rel))
            continue;
        bool sealedThis = false;
        try {
            ClinicalMediaStore::withFilePublication(path, [&] {
                QFile f(path);
                if (!f.open(QIODevice::ReadOnly))
                    return;
                QByteArray raw = f.readAll();
                f.close();
                SecureBuffer plain = SecureBuffer::takeFrom(raw);
                // Passing over sealed files lets the pass be repeated after an interruption;
                // sealing one again would wrap it twice, and readers would get ciphertext.
                if (plain.isEmpty() || ClinicalMediaStore::looksEncrypted(plain.view()))
                    return;
                // The path below root becomes the authenticated data, so root must be the folder
                // that the readers' relative paths start from.
                QByteArray sealed = ClinicalMediaStore::seal(*rel, plain.view());
                DurableFileWrite::replace(path, sealed);
                ++sealedCount;
                sealedThis = true;
            });
            // Runs after the file's turn has ended, so the callback does not hold up other writes
            // to that file.
            if (sealedThis && afterEachSealed)
                afterEachSealed();
        } catch (const std::exception& error) {
            HV_DEBUG("[Media] ", QStringLiteral("Sealing skipped one file: ") + HalvyraError::typeNameOf(error));
            ++failures;
        }
    }
    return sealedCount;
}
} // namespace

// Each name stands for a folder below root, and one that does not exist adds nothing. Returns the
// number of files sealed; skipped, when given, receives the number that failed.
int ClinicalMediaStore::sealExistingMedia(const QString& root, const QStringList& folders, int* skipped,
                                          const std::function<void()>& afterEachSealed)
{
    int total = 0;
    int failures = 0;
    for (const QString& name : folders) {
        // An empty name would stand for the whole root, and ".." could lead out of it.
        if (name.isEmpty() || name.contains(QStringLiteral("..")))
            continue;
        const QString folder = root + u'/' + name;
        if (QFileInfo(folder).isDir())
            total += sealTree(root, folder, failures, afterEachSealed);
    }
    if (skipped)
        *skipped = failures;
    return total;
}

void ClinicalMediaStore::moveFile(const QString& sourceFile, const QString& sourceRelativePath, const QString& targetFile,
                                  const QString& targetRelativePath)
{
    // The storage-structure migration moves files that may predate sealing (the sealing
    // pass runs after it), so the source may be plain; the copy is sealed either way.
    std::optional<SecureBuffer> plain = readFileImpl(sourceFile, sourceRelativePath, std::nullopt, true);
    // An absent or empty source ends the call without touching the target.
    if (!plain || plain->isEmpty())
        return;
    // Written anew rather than renamed, because the tag covers the relative path: a file sealed
    // for "a/x.jpg" does not open as "b/x.jpg". The source file stays in place.
    writeFile(targetFile, targetRelativePath, plain->view());
}
