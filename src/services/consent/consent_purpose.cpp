/*
 * One constant table ties each purpose to its wire text, its name and its basis. Lookups by
 * purpose index the table directly, while parsing scans it for the wire text.
 */
#include "services/consent/consent_purpose.h"

#include "runtime/text_utils.h"

namespace {

struct Row {
    ConsentPurpose purpose;
    const char* wire;
    const char* name;
    ConsentBasis basis;
};

// The rows must stand in the enum's declaration order, because rowOf uses the enum value as the
// index: photography has the value 3 and takes the fourth row. A new purpose needs its row at the
// matching place.
constexpr Row kRows[] = {
    {ConsentPurpose::treatment, "treatment", "treatment", ConsentBasis::legalObligation},
    {ConsentPurpose::recordKeeping, "record_keeping", "recordKeeping", ConsentBasis::legalObligation},
    {ConsentPurpose::messaging, "messaging", "messaging", ConsentBasis::consent},
    {ConsentPurpose::photography, "photography", "photography", ConsentBasis::consent},
    {ConsentPurpose::procedure, "procedure", "procedure", ConsentBasis::consent},
    {ConsentPurpose::teleconsultation, "teleconsultation", "teleconsultation", ConsentBasis::consent},
};

const Row& rowOf(ConsentPurpose purpose) { return kRows[int(purpose)]; }

}  // namespace

const QList<ConsentPurpose>& ConsentPurposes::all()
{
    // Built on the first call and then shared, so the returned reference stays valid for later
    // callers.
    static const QList<ConsentPurpose> purposes = [] {
        QList<ConsentPurpose> out;
        for (const Row& row : kRows)
            out.append(row.purpose);
        return out;
    }();
    return purposes;
}

QString ConsentPurposes::wireName(ConsentPurpose purpose) { return QString::fromLatin1(rowOf(purpose).wire); }

ConsentBasis ConsentPurposes::basis(ConsentPurpose purpose) { return rowOf(purpose).basis; }

std::optional<ConsentPurpose> ConsentPurposes::tryParse(const QString& text)
{
    const QString trimmed = TextUtils::trim(text);
    // "  messaging " parses after trimming, while "Messaging" matches no row and gives none.
    for (const Row& row : kRows)
        if (trimmed == QLatin1StringView(row.wire))
            return row.purpose;
    return std::nullopt;
}

QString ConsentPurposes::name(ConsentPurpose purpose)
{
    return QStringLiteral("ConsentPurpose.") + QString::fromLatin1(rowOf(purpose).name);
}
