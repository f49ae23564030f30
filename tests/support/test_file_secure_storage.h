#pragma once

// Secure storage kept in an INI file of a device folder (tests only: the secrets are in the
// clear), so that a child process killed mid-way and the parent that opens the clinic again
// read the same keys.

#include "platform/secure_storage.h"

#include <QSettings>
#include <map>

class TestFileSecureStorage final : public SecureStorage {
public:
    explicit TestFileSecureStorage(const QString& path) : _settings(path, QSettings::IniFormat) {}
    std::optional<SecureBuffer> read(const QString& key) override
    {
        const QVariant v = _settings.value(encoded(key));
        if (!v.isValid())
            return std::nullopt;
        return SecureBuffer(QByteArray::fromBase64(v.toByteArray()));
    }
    void write(const QString& key, QByteArrayView value) override
    {
        _settings.setValue(encoded(key), value.toByteArray().toBase64());
        _settings.sync();
    }
    void remove(const QString& key) override
    {
        _settings.remove(encoded(key));
        _settings.sync();
    }
    bool contains(const QString& key) override { return _settings.contains(encoded(key)); }
    std::map<QString, SecureBuffer> readAll() override
    {
        std::map<QString, SecureBuffer> all;
        for (const QString& k : _settings.allKeys())
            all.emplace(QString::fromUtf8(QByteArray::fromHex(k.toLatin1())),
                        SecureBuffer(QByteArray::fromBase64(_settings.value(k).toByteArray())));
        return all;
    }

private:
    static QString encoded(const QString& key) { return QString::fromLatin1(key.toUtf8().toHex()); }
    QSettings _settings;
};
