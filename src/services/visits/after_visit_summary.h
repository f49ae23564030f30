#pragma once

#include "models/clinic_identity.h"
#include "runtime/json_value.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

// The parts of a visit note a patient may take home, in the order they stand on the page.
enum class AfterVisitSection { subjective, objective, assessment, plan };

inline size_t qHash(AfterVisitSection section, size_t seed = 0) { return ::qHash(int(section), seed); }

// One section that goes on the page: its plain heading and its trimmed text.
struct AfterVisitBlock {
    AfterVisitSection section;
    QString heading;
    QString body;
};

// A signed visit note as a short summary for the patient: the clinic, the patient, the visit
// date (already formatted), the signature line and the four SOAP texts, every text trimmed.
// Nothing here is stored or sent.
class AfterVisitSummary {
public:
    QString clinicName;
    QString clinicPhone;
    // Printed under the name when set: the clinic's name in Hindi, and its address, phones and
    // establishment registration.
    QString clinicNameHindi;
    QStringList clinicLines;
    QString signedBy;
    QString patientName;
    QString patientId;
    QString visitDate;
    QString subjective;
    QString objective;
    QString assessment;
    QString plan;

    // A blank clinic name reads "Halvyra".
    static AfterVisitSummary fromEncounter(const JsonObject& row, const QString& clinicName, const QString& clinicPhone,
                                           const QString& patientName, const QString& patientId, const QString& visitDate);
    // The same, headed by the clinic as the doctor profile names it.
    static AfterVisitSummary fromEncounter(const JsonObject& row, const ClinicIdentity& clinic, const QString& patientName,
                                           const QString& patientId, const QString& visitDate);
    static const QList<AfterVisitSection>& sections();
    // "What you told us", "What we examined", "What we found", "What to do next".
    static QString heading(AfterVisitSection section);
    // What the screen chooses at first: the assessment and the plan.
    static QSet<AfterVisitSection> defaultChoice();
    QString text(AfterVisitSection section) const;
    // The chosen sections that have text, always in S, O, A, P order.
    QList<AfterVisitBlock> blocks(const QSet<AfterVisitSection>& chosen) const;
    // "visit-summary-" + patient id + ".pdf", every character a file name cannot hold (path
    // separators, reserved punctuation, control characters) replaced by "_".
    QString shareFileName() const;
};
