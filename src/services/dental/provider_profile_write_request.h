#pragma once

#include "services/dental/provider_profile.h"

#include <QString>
#include <QStringList>
#include <optional>

// A validated write of one provider profile record, as a signature filing carries it. A request
// that breaks a rule is never built.
class ProviderProfileWriteRequest {
public:
    // FormatErrors, checked in order: "dental_provider_profile_request_identity_invalid" (resource
    // id, tenant namespace), "dental_provider_profile_event_kind_invalid",
    // "dental_provider_profile_registration_required", "dental_provider_profile_archive_must_be_inactive",
    // "dental_provider_profile_correction_id_invalid", "dental_provider_profile_reference_ids_invalid"
    // (more than one, or not identifiers), "dental_provider_profile_initial_links_invalid"
    // (configured with a link), "dental_provider_profile_correction_links_invalid" (corrected
    // without exactly its corrected record), "dental_provider_profile_archive_links_invalid" (a
    // request carries no supersedes link, so it never expresses an archive).
    ProviderProfileWriteRequest(std::optional<QString> correctionOfId, QString eventKind, ProviderProfile profile,
                                QStringList referenceIds, QString resourceId, QString tenantNamespace);

    const QString& resourceId() const { return _resourceId; }
    const QString& tenantNamespace() const { return _tenantNamespace; }
    const ProviderProfile& profile() const { return _profile; }
    const QString& eventKind() const { return _eventKind; }
    const std::optional<QString>& correctionOfId() const { return _correctionOfId; }
    const QStringList& referenceIds() const { return _referenceIds; }

private:
    void _validateValues() const;

    QString _resourceId;
    QString _tenantNamespace;
    ProviderProfile _profile;
    QString _eventKind;
    std::optional<QString> _correctionOfId;
    QStringList _referenceIds;
};
