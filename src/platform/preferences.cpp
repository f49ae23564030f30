#include "platform/preferences.h"

#include "platform/app_folders.h"
#include "runtime/argument_error.h"
#include "runtime/debug_log.h"
#include "runtime/state_error.h"

#include <QDir>
#include <QSettings>

namespace {
void requireValidKey(const QString& key)
{
    if (key.isEmpty() || key.contains(u'/') || key.contains(u'\\'))
        throw ArgumentError(QStringLiteral("key"), QStringLiteral("A nonempty preference key is required."));
}

[[noreturn]] void fail(const char* code)
{
    const QString c = QString::fromLatin1(code);
    HV_DEBUG("[Preferences] ", c);
    throw StateError(c);
}
}  // namespace

Preferences::Preferences(const QString& filePath)
    : _filePath(filePath), _settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
}

Preferences::~Preferences() = default;

Preferences& Preferences::instance()
{
    static Preferences preferences(QDir(AppFolders::configuration()).filePath(QStringLiteral("preferences.ini")));
    return preferences;
}

std::optional<QString> Preferences::text(const QString& key) const
{
    requireValidKey(key);
    QMutexLocker lock(&_mutex);
    const QVariant v = _settings->value(key);
    checkStatus("preferences_read_failed");
    // Everything we write reads back as text; a hand-edited "a, b" reads as a list and
    // is no value of ours.
    if (!v.isValid() || v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

std::optional<QString> Preferences::getString(const QString& key) const { return text(key); }

std::optional<bool> Preferences::getBool(const QString& key) const
{
    const auto t = text(key);
    if (t == QLatin1String("true"))
        return true;
    if (t == QLatin1String("false"))
        return false;
    return std::nullopt;
}

std::optional<std::int64_t> Preferences::getInt(const QString& key) const
{
    const auto t = text(key);
    if (!t)
        return std::nullopt;
    bool ok = false;
    const qlonglong v = t->toLongLong(&ok, 10);
    // Only the text setInt writes: no sign "+", no spaces, no leading zeros.
    if (!ok || QString::number(v) != *t)
        return std::nullopt;
    return std::int64_t(v);
}

bool Preferences::contains(const QString& key) const
{
    requireValidKey(key);
    QMutexLocker lock(&_mutex);
    const bool present = _settings->contains(key);
    checkStatus("preferences_read_failed");
    return present;
}

void Preferences::store(const QString& key, const QString& value)
{
    requireValidKey(key);
    QMutexLocker lock(&_mutex);
    const QVariant previous = _settings->value(key);
    // The file already holds exactly this text: nothing to write, and no rewrite of the file.
    if (previous.isValid() && previous.typeId() == QMetaType::QString && previous.toString() == value)
        return;
    _settings->setValue(key, value);
    flush(key, previous);
}

void Preferences::setString(const QString& key, const QString& value) { store(key, value); }
void Preferences::setBool(const QString& key, bool value)
{
    store(key, value ? QStringLiteral("true") : QStringLiteral("false"));
}
void Preferences::setInt(const QString& key, std::int64_t value) { store(key, QString::number(qlonglong(value))); }

void Preferences::remove(const QString& key)
{
    requireValidKey(key);
    QMutexLocker lock(&_mutex);
    const QVariant previous = _settings->value(key);
    if (!previous.isValid())
        return;  // absent already: the file is left as it is
    _settings->remove(key);
    flush(key, previous);
}

void Preferences::flush(const QString& key, const QVariant& previous)
{
    _settings->sync();
    if (_settings->status() == QSettings::NoError)
        return;
    // QSettings keeps an unsaved change in its process-wide cache, where every later read
    // would see it: put the previous value back, so that reads keep answering what the
    // file holds.
    if (previous.isValid())
        _settings->setValue(key, previous);
    else
        _settings->remove(key);
    checkStatus("preferences_write_failed");
}

void Preferences::checkStatus(const char* code) const
{
    if (_settings->status() == QSettings::NoError)
        return;
    // A QSettings keeps its first error for good; a fresh one lets the next call retry
    // (a full disk that was cleared, a folder that was made writable again).
    _settings = std::make_unique<QSettings>(_filePath, QSettings::IniFormat);
    fail(code);
}
