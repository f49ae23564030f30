/*
 * Checks a provider profile write while it is being constructed, so a broken rule throws out of
 * the constructor. The arguments are first moved into the members, and _validateValues then reads
 * the members. Checks go from single values to combinations of event kind and links, and the first
 * broken rule decides the code thrown.
 */
#include "services/dental/provider_profile_write_request.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/dental/core/dental_core_canonical_value.h"

namespace {

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

bool isIdentifier(QStringView text)
{
    // The limit counts code points, not UTF-16 units: 128 characters outside the basic plane pass,
    // although QString holds them as 256 units.
    return !text.isEmpty() && TextUtils::isCanonical(text) && DentalCoreCanonicalValue::codePointCount(text) <= 128
        && !DentalCoreCanonicalValue::hasControlCharacter(text);
}

} // namespace

ProviderProfileWriteRequest::ProviderProfileWriteRequest(std::optional<QString> correctionOfId, QString eventKind,
                                                         ProviderProfile profile, QStringList referenceIds,
                                                         QString resourceId, QString tenantNamespace)
    : _resourceId(std::move(resourceId)),
      _tenantNamespace(std::move(tenantNamespace)),
      _profile(std::move(profile)),
      _eventKind(std::move(eventKind)),
      _correctionOfId(std::move(correctionOfId)),
      _referenceIds(std::move(referenceIds))
{
    _validateValues();
}

void ProviderProfileWriteRequest::_validateValues() const
{
    if (!isIdentifier(_resourceId) || !isIdentifier(_tenantNamespace))
        refuse("dental_provider_profile_request_identity_invalid");
    const bool configured = _eventKind == u"configured";
    const bool corrected = _eventKind == u"corrected";
    const bool archived = _eventKind == u"archived";
    if (!configured && !corrected && !archived)
        refuse("dental_provider_profile_event_kind_invalid");
    if (!_profile.registrationNumber() || _profile.registrationNumber()->isEmpty())
        refuse("dental_provider_profile_registration_required");
    // An archived request with an active profile gets this code; one with an inactive profile and
    // well-formed links gets the archive links code below.
    if (archived && _profile.active())
        refuse("dental_provider_profile_archive_must_be_inactive");
    if (_correctionOfId && !isIdentifier(*_correctionOfId))
        refuse("dental_provider_profile_correction_id_invalid");
    if (_referenceIds.size() > 1)
        refuse("dental_provider_profile_reference_ids_invalid");
    for (const QString& id : _referenceIds)
        if (!isIdentifier(id))
            refuse("dental_provider_profile_reference_ids_invalid");
    if (configured && (_correctionOfId || !_referenceIds.isEmpty()))
        refuse("dental_provider_profile_initial_links_invalid");
    // The tests are ordered so that the optional is read once known to be set, and first() is
    // called once the size is known to be 1. Record r2 correcting r1 needs correction id r1 and
    // reference list [r1].
    if (corrected
        && (!_correctionOfId || *_correctionOfId == _resourceId || _referenceIds.size() != 1
            || _referenceIds.first() != *_correctionOfId))
        refuse("dental_provider_profile_correction_links_invalid");
    if (archived)
        refuse("dental_provider_profile_archive_links_invalid");
}
