/*
 * Decides whether a text may name a file in the archive and derives the strings under which files
 * and records are looked up. validatePath tests the whole path first, then splits it at slashes
 * and hands each piece to segmentOk; isValidPath turns its exceptions into a bool. pathIdentity
 * and pathKey fold case and compatibility forms but validate nothing, so a caller that needs a
 * legal path checks it separately. The functions keep no state between calls beyond constant name
 * tables.
 */
#include "services/backup/clinic_composite_backup_container_codec.h"

#include "runtime/format_error.h"
#include "services/security/crypto_primitives.h"
#include "services/security/protocol_v2_framing.h"

#include <QStringList>

const QString ClinicCompositeBackupContainerCodec::kReservedPath = QStringLiteral("sealed-media-manifest.json");

namespace {
constexpr auto kUnicode = QChar::Unicode_14_0;

bool isWhite(QChar c) { return c.isSpace(); }

bool hasOuterWhitespace(const QString& s) { return !s.isEmpty() && (isWhite(s.front()) || isWhite(s.back())); }

// Refuses control characters, wildcard and redirection signs, and the invisible or
// direction-changing characters that would let two different names look alike on screen.
bool forbiddenChar(char16_t u)
{
    if (u < 0x20 || u == 0x7F)
        return true;
    switch (u) {
    case u'"': case u'*': case u'<': case u'>': case u'?': case u'|':
        return true;
    default:
        break;
    }
    return (u >= 0x200B && u <= 0x200F) || (u >= 0x202A && u <= 0x202E) || u == 0x2060
        || (u >= 0x2066 && u <= 0x2069) || u == 0xFEFF;
}

bool segmentOk(const QString& seg)
{
    if (seg.isEmpty() || seg == QLatin1String(".") || seg == QLatin1String(".."))
        return false;
    // Windows drops a trailing dot or space, so "a." and "a" would land on one file there.
    if (hasOuterWhitespace(seg) || seg.endsWith(QLatin1Char('.')) || seg.endsWith(QLatin1Char(' ')))
        return false;
    static const QStringList devices = [] {
        QStringList names{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"), QStringLiteral("NUL")};
        for (int i = 1; i <= 9; ++i) {
            names << QStringLiteral("COM%1").arg(i) << QStringLiteral("LPT%1").arg(i);
        }
        return names;
    }();
    // The device name is what stands before the first dot, in any case: "con.tar.gz" gives "CON"
    // and is refused, "console.txt" gives "CONSOLE" and passes.
    const qsizetype firstDot = seg.indexOf(QLatin1Char('.'));
    const QString stem = (firstDot < 0 ? seg : seg.left(firstDot)).toUpper();
    if (devices.contains(stem))
        return false;
    // Only the last extension counts: "setup.Exe" is refused, "setup.exe.txt" passes.
    const qsizetype lastDot = seg.lastIndexOf(QLatin1Char('.'));
    if (lastDot > 0) {
        static const QStringList executables{
            QStringLiteral(".COM"), QStringLiteral(".EXE"), QStringLiteral(".BAT"), QStringLiteral(".CMD"),
            QStringLiteral(".SCR"), QStringLiteral(".DLL"), QStringLiteral(".SYS"), QStringLiteral(".CPL"),
            QStringLiteral(".MSI")};
        if (executables.contains(seg.mid(lastDot).toUpper()))
            return false;
    }
    for (qsizetype i = 0; i < seg.size(); ++i) {
        const char16_t u = seg[i].unicode();
        if (forbiddenChar(u))
            return false;
        if (QChar::isHighSurrogate(u)) {
            if (i + 1 >= seg.size() || !QChar::isLowSurrogate(seg[i + 1].unicode()))
                return false;
            ++i;
        } else if (QChar::isLowSurrogate(u)) {
            return false;
        }
    }
    return true;
}
}  // namespace

// Every exception counts as a refusal, so nothing escapes the noexcept.
bool ClinicCompositeBackupContainerCodec::isValidPath(const QString& path, bool applyReservation) noexcept
{
    try {
        validatePath(path, applyReservation);
        return true;
    } catch (...) {
        return false;
    }
}

void ClinicCompositeBackupContainerCodec::validatePath(const QString& path, bool applyReservation)
{
    // Tested first because the reserved name is otherwise a legal path and needs its own error
    // code.
    if (applyReservation && path == kReservedPath)
        throw FormatError(QStringLiteral("clinic_backup_reserved_path"));
    const auto invalid = [] { return FormatError(QStringLiteral("clinic_backup_path_invalid")); };
    if (path.isEmpty() || path.size() > kMaximumPathUnits)
        throw invalid();
    // Surrogates are checked per segment; a lone one makes the UTF-8 form lossy, so test first.
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t u = path[i].unicode();
        if (QChar::isHighSurrogate(u)) {
            if (i + 1 >= path.size() || !QChar::isLowSurrogate(path[i + 1].unicode()))
                throw invalid();
            ++i;
        } else if (QChar::isLowSurrogate(u)) {
            throw invalid();
        }
    }
    if (path.toUtf8().size() > kMaximumPathUtf8)
        throw invalid();
    // A path must already be in composed form and is refused, not rewritten: "e" followed by
    // U+0301 fails, the single character U+00E9 passes.
    if (hasOuterWhitespace(path) || path.normalized(QString::NormalizationForm_C, kUnicode) != path)
        throw invalid();
    if (path.contains(QLatin1Char('\\')) || path.contains(QLatin1Char(':')) || path.contains(QLatin1String("//"))
        || path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('~')))
        throw invalid();
    // Empty parts are kept, so "a/" splits into "a" and "" and segmentOk refuses the second.
    const QStringList segments = path.split(QLatin1Char('/'));
    if (segments.size() > kMaximumSegments)
        throw invalid();
    for (const QString& seg : segments) {
        if (!segmentOk(seg))
            throw invalid();
    }
}

QString ClinicCompositeBackupContainerCodec::pathIdentity(const QString& path)
{
    // "ﬁle.txt" written with the ligature U+FB01 and "File.TXT" both become "FILE.TXT", hence one
    // file.
    return path.normalized(QString::NormalizationForm_C, kUnicode)
        .normalized(QString::NormalizationForm_KC, kUnicode)
        .toUpper();
}

QString ClinicCompositeBackupContainerCodec::pathKey(const QString& path)
{
    // The 32 hash bytes give a key of 43 characters, whatever the path length.
    return ProtocolV2Framing::base64UrlNoPadding(CryptoPrimitives::sha256(pathIdentity(path).toUtf8()));
}

QString ClinicCompositeBackupContainerCodec::recordPath(const QString& artifactId, quint64 ordinal)
{
    // The ordinal is plain decimal without padding: "a1" and 12 give "v2/a1/records/12". The
    // artifact id goes in unchecked.
    return QStringLiteral("v2/") + artifactId + QStringLiteral("/records/") + QString::number(ordinal);
}
