#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringView>
#include <optional>

// The two identifiers of India's digital health system a patient record carries:
// the 14-digit ABHA number and the ABHA address ("name@abdm"). Normalising for
// storage, shape checks for the edit form, the display form, and reading them out
// of the text a phone's camera gives for an ABHA QR code. Pure; never fails.
class HealthIdentifiers {
public:
    HealthIdentifiers() = delete;

    struct QrReading {
        std::optional<QString> abhaNumber;   // digits only
        std::optional<QString> abhaAddress;  // trimmed, lower case
        std::optional<QString> name;         // trimmed
        bool operator==(const QrReading& other) const = default;
    };

    static QString normaliseAbhaNumber(QStringView text);
    static bool looksLikeAbhaNumber(QStringView text);
    // "12-3456-7890-1234" for 14 digits; otherwise the text trimmed.
    static QString formatAbhaNumber(QStringView text);
    static QString normaliseAbhaAddress(QStringView text);
    static bool looksLikeAbhaAddress(QStringView text);
    static QrReading readAbhaQr(QStringView text);

    static constexpr qsizetype kMaxScannedText = 4096;
    // String members found in a JSON-shaped text by a shallow scan (no parse), in
    // the order found; a key found again replaces its value.
    static QList<QPair<QString, QString>> shallowJsonStrings(QStringView text);
};
