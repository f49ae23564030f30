#pragma once

#include "models/captured_signature.h"
#include "services/consent/consent_form_identity.h"
#include "services/consent/consent_purpose.h"
#include "services/privacy/privacy_notice.h"

#include <QByteArray>
#include <QList>
#include <QRectF>
#include <QString>

class QPainter;

// The signed consent form: A4 pages with 44-point margins flowing from one to the next: the
// clinic, "CONSENT", the patient and date, one sentence per purpose, the privacy notice in force
// with its version (local-language bodies beside the English), and the patient's signature in a
// box beneath.
class ConsentFormPdf {
public:
    static constexpr double pageWidth = 595.28;
    static constexpr double pageHeight = 841.89;
    static constexpr double margin = 44.0;
    static constexpr double signatureWidth = 260.0;
    static constexpr double signatureHeight = 90.0;
    static constexpr double signatureBorder = 0.5;
    static constexpr double signatureStroke = 1.2;

    // The PDF bytes (fonts embedded). Safe on a worker thread.
    static QByteArray buildConsentFormPdf(const QString& detail, const ConsentFormIdentity& identity,
                                          const PrivacyNotice& notice, const QList<ConsentPurpose>& purposes,
                                          const CapturedSignature& signature);
    // The signature box at `topLeft` (points, y down): a mid-grey border and every stroke of two
    // or more points as one black open path, the pad's orientation kept.
    static void signaturePanel(QPainter& painter, const QPointF& topLeft, const CapturedSignature& signature);
};
