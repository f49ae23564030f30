#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

// The payload of one ledger entry. All sixteen known keys must be present (nullable ones may
// be null); up to 32 further keys are extensions, held to the clinical resource codec's rules
// for opaque extensions (a key that names an envelope field is allowed) and not kept. Every
// refusal is a FormatError whose message is the code.
class FinancialEventPayload {
public:
    static constexpr qsizetype MaxExtensions = 32;

    struct Fields {
        QString financialEventId;
        QString ledgerId;
        QString eventKind;
        QString currency;
        std::int64_t paise = 0;
        QString reason;
        std::optional<QString> method;
        std::optional<QString> reference;
        std::optional<QString> estimateId;
        std::optional<QString> planId;
        std::optional<QString> billId;
        std::optional<QString> paymentId;
        std::optional<QString> priorEventId;
        std::optional<QString> correctionOfId;
        std::optional<QString> reversalOfId;
        QStringList sourceReferences;
    };

    // The checking constructor: extensions are checked again with the rest.
    FinancialEventPayload(Fields fields, const JsonObject& extensions = {});
    static FinancialEventPayload fromPayload(const JsonObject& payload);

    const Fields& fields() const { return _f; }
    const QString& financialEventId() const { return _f.financialEventId; }
    const QString& ledgerId() const { return _f.ledgerId; }
    const QString& eventKind() const { return _f.eventKind; }
    std::int64_t paise() const { return _f.paise; }
    const QString& reason() const { return _f.reason; }

    static const QStringList& knownKeys();
    // The extensions as the codec's opaque-extension reader reads them, with their own keys.
    static JsonObject snapshotExtensions(const JsonObject& extensions);

private:
    Fields _f;
};
