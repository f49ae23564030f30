#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The program's own small settings store, in the shape of the registry values it
// stands for: keys (paths such as "Software\Halvyra\DeviceCryptoV2") holding named
// values, each a type and its raw bytes (a text as UTF-16LE with its terminating NUL, a
// 32- or 64-bit number little-endian). Keeping types and raw bytes lets the device-key
// code apply its registry rules unchanged (a text of the wrong type counts as absent,
// a text without its NUL is refused).
//
// One file per user, rewritten whole and atomically (written beside, flushed, renamed)
// under a lock file, so that two processes never lose each other's changes. A missing
// file is an empty store; a file that cannot be read or is malformed is a failure, never
// an empty store (a lost namespace would orphan the device's keys). Failures are
// StateErrors "runner_settings_unreadable" and "runner_settings_write_failed".
class RunnerSettingsStore {
public:
    enum class ValueType : quint32 { sz = 1, dword = 4, qword = 11 };
    struct Value {
        ValueType type;
        QByteArray data;
    };

    explicit RunnerSettingsStore(QString filePath);

    bool keyExists(const QString& key) const;
    std::optional<Value> query(const QString& key, const QString& name) const;
    void createKey(const QString& key);
    void set(const QString& key, const QString& name, const Value& value);  // creates the key
    // False when the value did not exist (not an error).
    bool remove(const QString& key, const QString& name);

    const QString& filePath() const noexcept { return _filePath; }

    // Value helpers in registry form.
    static Value textValue(const QString& ascii);  // REG_SZ with NUL
    static Value qwordValue(quint64 value);
    static Value dwordValue(quint32 value);

private:
    QString _filePath;
};
