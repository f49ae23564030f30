/*
 * Keeps keys and their typed values in one text file that every operation loads afresh, so nothing
 * is cached between calls. Lookups hold only the process mutex. Changes go through modify, which
 * also takes the lock file, loads the store and hands it to a callback; the callback edits the map
 * and calls save itself. Names and data are written as hex, so a space or line break inside them
 * cannot disturb the line format.
 */
#include "runner_settings_store.h"

#include "runtime/state_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QtEndian>

#include <map>
#include <mutex>

namespace {

constexpr char kHeader[] = "halvyra-runner-settings 1";
// Bigger than any real store by far; a larger file is not ours.
constexpr qint64 kMaximumFileBytes = 4 * 1024 * 1024;

using Values = std::map<QString, RunnerSettingsStore::Value>;
using Keys = std::map<QString, Values>;

// One mutex serves all store objects in the process, even those with different paths.
std::mutex& storeMutex()
{
    static std::mutex mutex;
    return mutex;
}

[[noreturn]] void unreadable()
{
    throw StateError(QStringLiteral("runner_settings_unreadable"));
}

[[noreturn]] void writeFailed()
{
    throw StateError(QStringLiteral("runner_settings_write_failed"));
}

// QByteArray::fromHex skips characters that are not hex, so the result is encoded again and
// compared. This also refuses upper-case digits: "4A" comes back as "4a".
QString fromHex(const QByteArray& hex, bool& ok)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    ok = raw.toHex() == hex;
    return QString::fromUtf8(raw);
}

Keys load(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaximumFileBytes)
        unreadable();
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        unreadable();
    // A whole file ends in a line break, so the last piece is empty: a header and one key line
    // split into the header, "K 41" and "".
    QList<QByteArray> lines = content.split('\n');
    if (lines.isEmpty() || lines.first() != kHeader)
        unreadable();
    if (!lines.last().isEmpty())
        unreadable();  // a torn file has no final line end
    lines.removeLast();
    Keys keys;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Empty pieces are kept, so a value without data, whose line ends in a space, still has
        // five fields.
        const QList<QByteArray> fields = lines.at(i).split(' ');
        bool ok = true;
        if (fields.size() == 2 && fields.at(0) == "K") {
            // The lookup alone inserts the key, which is how a key without values survives a
            // reload.
            keys[fromHex(fields.at(1), ok)];
        } else if (fields.size() == 5 && fields.at(0) == "V") {
            bool okName = true;
            bool okType = true;
            const QString key = fromHex(fields.at(1), ok);
            const QString name = fromHex(fields.at(2), okName);
            // The number is not compared with the known types, so an unfamiliar type is kept and
            // written back as it was.
            const quint32 type = fields.at(3).toUInt(&okType);
            const QByteArray data = QByteArray::fromHex(fields.at(4));
            if (!okName || !okType || data.toHex() != fields.at(4))
                unreadable();
            keys[key][name] = RunnerSettingsStore::Value{RunnerSettingsStore::ValueType(type), data};
        } else {
            unreadable();
        }
        if (!ok)
            unreadable();
    }
    return keys;
}

// Writes a K line for each key, followed by a V line for each of its values. Key "A" with a dword
// "b" of 5 gives "K 41" and "V 41 62 4 05000000". The caller must hold the locks.
void save(const QString& path, const Keys& keys)
{
    QByteArray out(kHeader);
    out.append('\n');
    for (const auto& [key, values] : keys) {
        out.append("K ").append(key.toUtf8().toHex()).append('\n');
        for (const auto& [name, value] : values) {
            out.append("V ")
                .append(key.toUtf8().toHex())
                .append(' ')
                .append(name.toUtf8().toHex())
                .append(' ')
                .append(QByteArray::number(quint32(value.type)))
                .append(' ')
                .append(value.data.toHex())
                .append('\n');
        }
    }
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        writeFailed();
    QFile::setPermissions(info.absolutePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The data goes to a temporary file that replaces the store only at commit; a failure before
    // that leaves the old store in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        writeFailed();
    // Set before the content is written, so that the settings do not pass through a file with
    // wider permissions.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(out) != out.size() || !file.commit())
        writeFailed();
}

// Read-modify-write under the process lock and the lock file beside the store.
template <typename Change>
auto modify(const QString& path, Change change)
{
    std::lock_guard guard(storeMutex());
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        writeFailed();
    // The file is loaded only once this lock is held; loading earlier could overwrite a change
    // that another process saved in between. The wait is at most ten seconds, and a lock older
    // than thirty seconds counts as stale.
    QLockFile lock(path + QStringLiteral(".lock"));
    lock.setStaleLockTime(30000);
    if (!lock.tryLock(10000))
        writeFailed();
    Keys keys = load(path);
    // Changes to the map are lost unless the callback saves them; its result becomes modify's
    // result.
    return change(keys);
}

}  // namespace

RunnerSettingsStore::RunnerSettingsStore(QString filePath) : _filePath(std::move(filePath)) {}

bool RunnerSettingsStore::keyExists(const QString& key) const
{
    // No lock file is needed for reading, since save replaces the store in one step and a reader
    // sees either the old or the new content.
    std::lock_guard guard(storeMutex());
    const Keys keys = load(_filePath);
    return keys.count(key) != 0;
}

std::optional<RunnerSettingsStore::Value> RunnerSettingsStore::query(const QString& key, const QString& name) const
{
    std::lock_guard guard(storeMutex());
    const Keys keys = load(_filePath);
    const auto k = keys.find(key);
    if (k == keys.end())
        return std::nullopt;
    const auto v = k->second.find(name);
    if (v == k->second.end())
        return std::nullopt;
    return v->second;
}

void RunnerSettingsStore::createKey(const QString& key)
{
    modify(_filePath, [&](Keys& keys) {
        // An existing key returns before save, so the file is not rewritten.
        if (keys.count(key))
            return;
        keys[key];
        save(_filePath, keys);
    });
}

void RunnerSettingsStore::set(const QString& key, const QString& name, const Value& value)
{
    modify(_filePath, [&](Keys& keys) {
        keys[key][name] = value;
        save(_filePath, keys);
    });
}

bool RunnerSettingsStore::remove(const QString& key, const QString& name)
{
    return modify(_filePath, [&](Keys& keys) {
        const auto k = keys.find(key);
        // The key itself stays, even when its last value is removed.
        if (k == keys.end() || k->second.erase(name) == 0)
            return false;
        save(_filePath, keys);
        return true;
    });
}

RunnerSettingsStore::Value RunnerSettingsStore::textValue(const QString& ascii)
{
    QByteArray data;
    // Each UTF-16 unit is stored low byte first: "A" becomes 41 00, and the two bytes appended
    // after the loop make it 41 00 00 00.
    for (QChar c : ascii) {
        const char16_t unit = c.unicode();
        data.append(char(unit & 0xFF));
        data.append(char(unit >> 8));
    }
    data.append('\0');
    data.append('\0');
    return Value{ValueType::sz, data};
}

RunnerSettingsStore::Value RunnerSettingsStore::qwordValue(quint64 value)
{
    QByteArray data(8, '\0');
    // The byte order is fixed whatever the machine's: 258 is stored as 02 01 followed by six zero
    // bytes.
    qToLittleEndian(value, data.data());
    return Value{ValueType::qword, data};
}

RunnerSettingsStore::Value RunnerSettingsStore::dwordValue(quint32 value)
{
    QByteArray data(4, '\0');
    qToLittleEndian(value, data.data());
    return Value{ValueType::dword, data};
}
