/*
 * Reads the remote evidence of a filing intent from its database row and checks it. The four
 * remote columns count as one unit: all NULL means no evidence, and anything between none and
 * complete is an error. fromRow checks the column types first, since validate sees only the
 * finished struct.
 */
#include "services/clinical_resources/clinical_media_filing_remote_evidence.h"

#include "runtime/format_error.h"
#include "services/clinical_resources/clinical_media_filing_intent.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"

std::optional<ClinicalMediaFilingRemoteEvidence> ClinicalMediaFilingRemoteEvidence::fromRow(const SqlRow& row)
{
    const SqlValue& locator = row.value(QStringLiteral("remote_current_locator"));
    const SqlValue& issuer = row.value(QStringLiteral("remote_google_issuer"));
    const SqlValue& subject = row.value(QStringLiteral("remote_google_subject"));
    const SqlValue& generation = row.value(QStringLiteral("remote_google_binding_generation"));
    if (locator.isNull() && issuer.isNull() && subject.isNull() && generation.isNull())
        return std::nullopt;
    using T = SqlValue::Type;
    // A NULL among set columns fails here too, because its type is neither Text nor Integer: a
    // locator with a NULL generation throws instead of passing as absent.
    if (locator.type() != T::Text || issuer.type() != T::Text || subject.type() != T::Text
        || generation.type() != T::Integer)
        throw FormatError(QStringLiteral("clinical_media_filing_remote_evidence_incomplete"));
    ClinicalMediaFilingRemoteEvidence evidence{locator.text(), {issuer.text(), subject.text(), generation.integer()}};
    evidence.validate();
    return evidence;
}

void ClinicalMediaFilingRemoteEvidence::validate() const
{
    ClinicalMediaFilingIntent::requireIdentifier(currentLocator, QStringLiteral("remote_current_locator"));
    ClinicalMediaFilingIntent::requireIdentifier(binding.issuer, QStringLiteral("remote_google_issuer"));
    ClinicalMediaFilingIntent::requireIdentifier(binding.subject, QStringLiteral("remote_google_subject"));
    // Generation 0 is accepted; -1 is the first value refused.
    if (binding.bindingGeneration < 0)
        throw FormatError(QStringLiteral("clinical_media_filing_remote_binding_invalid"));
}
