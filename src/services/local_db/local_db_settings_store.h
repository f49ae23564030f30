#pragma once

#include "services/local_db/save_setting_options.h"
#include "services/settings_reader.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

class Database;
class LocalDbService;

// The settings of the device and of the clinic, kept by the database service in three backends
// that the key alone chooses:
//   - secure storage ("tessaro." + key) for the ten secure keys (clinic code, device secret,
//     media key, Drive credentials);
//   - shared settings: device_settings rows that sync to the clinic's other devices, written
//     locally through the commit path together with their sync event;
//   - device-local settings: device_settings rows that never leave the device.
// The four tenant binding keys are answered from the tenant binding record first, and copies
// that older builds kept in the preferences store are read or moved into secure storage.
// A write or removal of the device's administrator standing ("is_admin") is announced on the
// bus as kAdminStandingChangedEvent once it is stored.
class LocalDbSettingsStore final : public SettingsReader {
public:
    static const QString kAdminStandingChangedEvent;  // "admin_standing_changed"

    explicit LocalDbSettingsStore(LocalDbService& service);

    std::optional<QString> getSetting(const QString& key);
    std::optional<QString> getSetting(const QString& key) const override;
    // The values of `keys`, in their order, each as getSetting answers it; the device_settings
    // rows among them are read in one query.
    QList<std::optional<QString>> getSettings(const QStringList& keys);
    void saveSetting(const QString& key, const QString& value, const SaveSettingOptions& options);
    void removeSetting(const QString& key);
    QMap<QString, QString> getSharedSettings();
    std::optional<QString> peekSettingWithoutMigration(const QString& key);
    std::optional<QString> migrateLegacySecureValue(const QString& key);
    void removeOrdinarySettingCopies(const QString& key);

    static bool isSecureSettingKey(const QString& key);
    static bool isSharedSettingSyncKey(const QString& key);
    static bool invalidatesStrictDentalAuthority(const QString& key);
    static bool isCapabilityReceiptKey(const QString& key);
    // The trimmed id; ArgumentError naming the argument when it is empty.
    static QString canonicalMutationId(const QString& id, const QString& argumentName);

private:
    void requireProfileAdministrator(Database& tx, const QString& key);
    static std::optional<QString> rowValue(Database& db, const QString& key);
    static void writeRow(Database& db, const QString& key, const QString& value);

    LocalDbService& _service;
};
