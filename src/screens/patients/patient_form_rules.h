#pragma once

#include "runtime/json_value.h"
#include "services/sync/sync_stored_row.h"

#include <QDate>
#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>

class Clock;

// The values of the patient form as typed, keyed by the patients table's column names
// ("date_of_birth" and "anniversary_date" as typed, DD/MM/YYYY).
struct PatientFormValues {
    QHash<QString, QString> text;
    QString gender;  // empty until somebody chooses one
    bool noKnownDrugAllergies = false;

    QString get(const QString& key) const { return text.value(key); }
};

// The rules the registration and edit forms share, apart from their widgets: the age that
// follows a typed birth date, the map of fields each form writes, the validation summary,
// the edit form's starting values and the fields an edit really changed.
class PatientFormRules {
public:
    PatientFormRules() = delete;

    // The age for a birth date that the date reader accepts (a two-digit year expanded) and
    // that is not in the future, else none. With `fullDateOnly` (the registration form) only a
    // complete DD/MM/YYYY text of 10 characters counts, so a date still being typed fills nothing.
    static std::optional<int> ageFor(const QString& dobText, const Clock& clock, bool fullDateOnly);
    // Whole years from the birth date to today; 0 for a negative result.
    static int ageInYears(QDate birth, QDate today);

    // A map to write, or the message that stops the save.
    struct Outcome {
        std::optional<SyncStoredRow> fields;
        QString error;
    };
    // The 23 registration fields, in the store's order.
    static Outcome registrationFields(const PatientFormValues& values, const Clock& clock);
    // The edit form's fields (without the photo), `nationalId` already resolved.
    static Outcome editFields(const PatientFormValues& values, const QString& patientNumber, const QString& nationalId,
                              const Clock& clock);

    // "Patient name is required" and "Mobile number is required", as they apply.
    static QStringList summaryLines(const PatientFormValues& values);

    // The edit form's starting values from a patient row (the national ID is not among them).
    static PatientFormValues fromPatientRow(const JsonObject& row);
    // The first of the keys present in the row, in text form; empty when none is.
    static QString firstOf(const JsonObject& row, std::initializer_list<const char*> keys);
    // A stored date as DD/MM/YYYY, or empty when absent or unreadable.
    static QString displayDate(const QString& stored);

    // The national ID on file as the edit form shows it.
    struct StoredNationalId {
        QString remnant;          // the four digits kept, or empty
        bool onFile = false;      // locked: shown masked, not typed into
        bool needsReplacement = false;
        QString display;          // what the field shows
    };
    static StoredNationalId storedNationalId(const JsonObject& row);

    // The members of `edited` whose value differs from `original`, with the patient number.
    static SyncStoredRow changedFields(const SyncStoredRow& edited, const SyncStoredRow& original);
    // The changed keys whose stored value moved away from the one the form opened with.
    static QStringList conflictingKeys(const SyncStoredRow& changed, const SyncStoredRow& original,
                                       const SyncStoredRow& current);

    static constexpr const char* kNeedsReplacement = "Stored value needs replacement";
};
