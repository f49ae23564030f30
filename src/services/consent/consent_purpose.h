#pragma once

#include <QList>
#include <QString>
#include <optional>

// What a patient agrees to, in the order the screens show them. The wire names are stored and
// synced in every consent event.
enum class ConsentPurpose { treatment, recordKeeping, messaging, photography, procedure, teleconsultation };

// On what a purpose rests: consent can be withdrawn, a legal obligation cannot. Never stored.
enum class ConsentBasis { consent, legalObligation };

class ConsentPurposes {
public:
    ConsentPurposes() = delete;

    static const QList<ConsentPurpose>& all();  // declaration order
    static QString wireName(ConsentPurpose purpose);
    static ConsentBasis basis(ConsentPurpose purpose);
    // The trimmed text whose wire name it is exactly (case-sensitive), else none.
    static std::optional<ConsentPurpose> tryParse(const QString& text);
    // "ConsentPurpose.recordKeeping"; never stored.
    static QString name(ConsentPurpose purpose);
};
