#pragma once

#include "services/certificates/certificate_template.h"

#include <QList>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// The clinic's certificate templates: a reworded template is the shared setting
// "template_certificate_" + its id (it syncs to every device) and takes the shipped template's
// place until it is reset (its setting emptied). Nothing is cached; calls are synchronous and
// run off the UI thread; failures of the settings store reach the caller.
class CertificateStore {
public:
    static const QString kKeyPrefix;  // "template_certificate_"

    struct Dependencies {
        // Every synced setting whose value is not empty (LocalDbService::getSharedSettings).
        std::function<QMap<QString, QString>()> sharedSettings;
        // Commits the setting with its sync event (LocalDbService::saveSetting).
        std::function<void(const QString& key, const QString& value)> saveSetting;
    };

    explicit CertificateStore(Dependencies dependencies);

    // The stored templates that decode, in the settings' order, then every shipped template
    // whose id none of them has. A setting counts only under the key of its own id, so a stray
    // copy under another key never hides a template that a reset could not bring back.
    QList<CertificateTemplate> all() const;
    void save(const CertificateTemplate& certificate) const;
    // Empties the id's setting: the shipped wording comes back (or nothing, for another id).
    void deleteTemplate(const QString& id) const;
    static QString keyFor(const QString& id);

private:
    Dependencies _deps;
};
