#pragma once

#include <QMutex>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

class QSettings;
class QVariant;

// The device's key/value preferences outside the clinic database: display choices
// (theme mode, tier override, tutorial language and flags) and small markers that must
// outlive a restored or copied database. Kept by QSettings in an INI file, by default
// "preferences.ini" in AppFolders::configuration().
//
// Values are texts, booleans or 64-bit integers; the file keeps them all as text, so a
// typed read answers nullopt for an entry that does not read as that type. Every write
// that changes the file is flushed to disk before it returns (a write of the value already
// held, or a removal of an absent key, leaves the file alone; a failure is a StateError
// "preferences_write_failed"); an unreadable file is "preferences_read_failed". Keys are
// non-empty and hold neither '/' nor '\' (QSettings would read those as groups).
// Thread-safe: one instance may be used from any thread.
class Preferences {
public:
    explicit Preferences(const QString& filePath);
    ~Preferences();
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    // The process's preferences in the configuration folder, opened at the first call.
    static Preferences& instance();

    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<std::int64_t> getInt(const QString& key) const;
    bool contains(const QString& key) const;

    void setString(const QString& key, const QString& value);
    void setBool(const QString& key, bool value);
    void setInt(const QString& key, std::int64_t value);
    // Removing an absent key succeeds.
    void remove(const QString& key);

    QString filePath() const { return _filePath; }

private:
    std::optional<QString> text(const QString& key) const;
    void store(const QString& key, const QString& value);
    void flush(const QString& key, const QVariant& previous);
    void checkStatus(const char* code) const;

    QString _filePath;
    mutable QMutex _mutex;
    mutable std::unique_ptr<QSettings> _settings;
};
