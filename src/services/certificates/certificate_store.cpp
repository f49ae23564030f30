/*
 * Lays the clinic's own wordings, read from the synced settings, over the built-in templates. A
 * save or a reset is one write to the setting named after the template's id, and the next listing
 * shows whatever the settings function then returns.
 */
#include "services/certificates/certificate_store.h"

#include "runtime/state_error.h"
#include "services/certificates/shipped_certificate_templates.h"


const QString CertificateStore::kKeyPrefix = QStringLiteral("template_certificate_");

CertificateStore::CertificateStore(Dependencies dependencies) : _deps(std::move(dependencies)) {}

QString CertificateStore::keyFor(const QString& id) { return kKeyPrefix + id; }

QList<CertificateTemplate> CertificateStore::all() const
{
    QList<CertificateTemplate> stored;
    // Without a settings function the list is just the shipped templates, whereas save and
    // deleteTemplate throw.
    if (_deps.sharedSettings) {
        const QMap<QString, QString> settings = _deps.sharedSettings();
        // QMap iterates in key order, so the stored templates come out sorted by id.
        for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
            if (!it.key().startsWith(kKeyPrefix) || it.value().isEmpty())
                continue;
            std::optional<CertificateTemplate> decoded = CertificateTemplate::tryDecode(it.value());
            if (!decoded || it.key() != keyFor(decoded->id))
                continue;
            bool replaced = false;
            for (CertificateTemplate& earlier : stored)
                if (earlier.id == decoded->id) {
                    earlier = *decoded;
                    replaced = true;
                }
            if (!replaced)
                stored.append(*decoded);
        }
    }
    QList<CertificateTemplate> out = stored;
    // A reworded template moves ahead of the untouched ones: with only "referral" stored, the
    // result is referral, sick-leave, fitness, medical-summary.
    for (const CertificateTemplate& shipped : ShippedCertificateTemplates::all()) {
        bool reworded = false;
        for (const CertificateTemplate& t : stored)
            reworded = reworded || t.id == shipped.id;
        if (!reworded)
            out.append(shipped);
    }
    return out;
}

void CertificateStore::save(const CertificateTemplate& certificate) const
{
    if (!_deps.saveSetting)
        throw StateError(QStringLiteral("Local database is unavailable."));
    // Needs an id, a title and a body that is not blank, since all() passes over anything else.
    CertificateTemplate stored = certificate;
    stored.shipped = false;
    _deps.saveSetting(keyFor(stored.id), stored.encode());
}

void CertificateStore::deleteTemplate(const QString& id) const
{
    if (!_deps.saveSetting)
        throw StateError(QStringLiteral("Local database is unavailable."));
    _deps.saveSetting(keyFor(id), QString());
}
