#pragma once

#include "services/dental/provider_profile_codec.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// One pending filing of a provider's signature image, as the filing journal stores it: the
// canonical JSON object {"correction_id": text or null, "event_kind": text, "provider_profile":
// the profile object, "reference_ids": [texts], "resource_id": text, "tenant_namespace": text,
// "version": 1}. The intent keeps the exact text it was read from; its digest is the lower-case
// hex SHA-256 of that text's UTF-8 bytes.
class ProviderSignatureFilingIntent {
public:
    static constexpr qsizetype kMaximumBytes = 16'384;

    // FormatError "provider_signature_filing_intent_size" for an empty text or one over 16,384
    // bytes; "provider_signature_filing_intent_invalid" for text that is not that canonical
    // object, a tenant namespace that is not a canonical one, or a profile the profile codec
    // refuses; "provider_signature_filing_intent_owner" for a profile whose signature reference
    // is not a signature path of that provider under this media storage key.
    static ProviderSignatureFilingIntent decode(const QByteArray& text, const QString& storageKey);

    const QString& resourceId() const { return _resourceId; }
    const QString& tenantNamespace() const { return _tenantNamespace; }
    const ProviderSignatureOwner& profile() const { return _profile; }
    const QString& eventKind() const { return _eventKind; }
    const std::optional<QString>& correctionId() const { return _correctionId; }
    const QStringList& referenceIds() const { return _referenceIds; }
    const QByteArray& text() const { return _text; }
    const QString& digest() const { return _digest; }

private:
    ProviderSignatureFilingIntent() = default;

    QString _resourceId;
    QString _tenantNamespace;
    ProviderSignatureOwner _profile;
    QString _eventKind;
    std::optional<QString> _correctionId;
    QStringList _referenceIds;
    QByteArray _text;
    QString _digest;
};
