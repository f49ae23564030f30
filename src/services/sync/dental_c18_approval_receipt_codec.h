#pragma once

#include "runtime/json_value.h"
#include "services/sync/dental_c18_approval_receipt.h"

#include <QStringList>
#include <optional>

// The canonical document of a C18 approval receipt: a canonical JSON object with exactly its 14
// keys ("version" 1), at most 16 KiB. Reading accepts only the one canonical text of a valid
// receipt. Every failure is a FormatError with a fixed message ("C18 approval receipt ... ");
// the wire preflight's and the base64url reader's own errors pass through.
class DentalC18ApprovalReceiptCodec {
public:
    static constexpr qsizetype kMaximumDocumentSize = 16'384;

    static QString encode(const DentalC18ApprovalReceipt& receipt);
    static DentalC18ApprovalReceipt decode(const QString& text);
    // The receipt, or none when decode fails with a format or argument error.
    static std::optional<DentalC18ApprovalReceipt> tryDecode(const QString& text);
    // Lower-case hex SHA-256 of the UTF-8 of the receipt's canonical document.
    static QString receiptHash(const DentalC18ApprovalReceipt& receipt);

    static const QStringList& wireKeys();
    // The instant of a canonical UTC timestamp text, else "C18 approval receipt timestamp is
    // invalid.".
    static Instant parseUtc(const QString& text);
    // Whole milliseconds since the epoch (rounded down) within 1 to 2^53-1.
    static bool validEpochMilliseconds(const Instant& instant);

private:
    static JsonObject _claims(const DentalC18ApprovalReceipt& receipt);
    static void _validateReceipt(const DentalC18ApprovalReceipt& receipt);
    static void _checkEncodedSize(const QString& text);
};
