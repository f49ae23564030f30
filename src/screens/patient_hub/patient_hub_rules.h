#pragma once

#include "runtime/json_value.h"
#include "services/clinical_search/clinical_search_hit.h"
#include "utils/clinic_date_time.h"

#include <QDate>
#include <QTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

class Clock;

// The small decisions of the patient record hub and its timeline, kept apart from the widgets so
// that each is read and checked on its own: which documents fall into which collection and which
// stored paths the viewer may open, the hub's date and value texts, the follow-up arithmetic and
// the custom appointment date.
class PatientHubRules {
public:
    PatientHubRules() = delete;

    static const QString kUnknownPatient;  // "Unknown patient"
    static const QString kNotRecorded;     // "Not recorded"

    // A value's text, trimmed (empty for none).
    static QString text(const JsonValue& value);
    // The first of `keys` whose value is not blank, trimmed; else `fallback`.
    static QString patientValue(const JsonObject& row, const QStringList& keys, const QString& fallback = kUnknownPatient);
    // The patient's chart number as the papers print it: "patient_number", else the display
    // number, else `fallback`.
    static QString chartNumber(const JsonObject& row, const QString& fallback);

    // --- documents
    // The lower-cased "doc_type", "document" when absent.
    static QString documentType(const JsonObject& row);
    static bool isDigitalPrescription(const QString& kind) { return kind.startsWith(QLatin1String("digital_prescription")); }
    // Only photographed documents and prescriptions carry text read from the picture.
    static bool hasRecognizableText(const JsonObject& row);
    // The rows, in order, of one collection: general documents (both flags false), prescriptions
    // or certificates and letters.
    static QList<JsonObject> documentsFor(const QList<JsonObject>& documents, bool prescriptions, bool certificates = false);
    static QString documentTitle(const JsonObject& row);
    // Trimmed, with backslashes read as forward slashes.
    static QString normaliseDocumentPath(const JsonValue& value);
    static bool isNetworkDocumentPath(const QString& normalised);
    // The path when it is a safe relative path inside the media folder that is not one of the
    // application's own files (the database and its journals), else none.
    static std::optional<QString> safeViewerPath(const QString& normalised);
    // The stored relative path the viewer opens for a document row, or none.
    static std::optional<QString> viewerPathFor(const JsonObject& row);
    static bool isPdfPath(const QString& path) { return path.toLower().endsWith(QLatin1String(".pdf")); }

    // --- dates and texts
    // "dd MMM yyyy" of the value's own calendar fields; "Not recorded" when it does not parse.
    static QString formatPatientDate(const JsonValue& value);
    // "dd MMM yyyy · h:mm a" in local time; "Date not recorded" when it does not parse.
    static QString formatPatientDateTime(const JsonValue& value);
    // DD/MM/YYYY, "not recorded" for none.
    static QString retentionDay(const std::optional<QDate>& date);
    static QString shortMonth(int month);  // "Jan" .. "Dec"
    static QString dayMonthYear(QDate date);  // "05 Mar 2025"

    // --- appointments
    // True when "appointment_date" parses and lies before the start of `today` (local), or the
    // visit's note is signed or its status is "completed" (a visit seen today).
    static bool appointmentIsPast(const JsonObject& row, QDate today);
    // The day, then the booked time when there is one, then the trimmed notes, " · " between.
    static QString appointmentLabel(const JsonObject& row);
    // The booked time: "appointment_time" ("HH:mm"), else the time of day "appointment_date"
    // carries when that is not midnight; none for a visit booked for the day alone.
    static std::optional<QTime> appointmentTime(const JsonObject& row);
    // The order the hub lists a patient's visits in: upcoming ones first, the soonest first (an
    // unreadable date after the dated ones), then the previous ones, the latest first.
    static QList<JsonObject> inVisitOrder(const QList<JsonObject>& rows, QDate today);
    // "appointment-yyyy-MM-dd.ics", or "appointment-upcoming.ics" for an unreadable date.
    static QString calendarFileName(const JsonObject& row);
    // The same local time `months` calendar months on, the day kept within the month's end.
    static ClinicDateTime addMonths(const ClinicDateTime& date, int months);

    struct CustomDate {
        std::optional<QDate> date;
        QString error;  // "Use DD/MM/YYYY format." or "Appointment date cannot be in the past."
    };
    // The typed DD/MM/YYYY date of the custom date dialog: a real date of today or later.
    static CustomDate readCustomDate(const QString& typed, const Clock& clock);

    // --- identity pane
    // "XXXX-XXXX-" and the four stored digits; an empty value, a dash or "Not recorded" unchanged.
    static QString maskNationalId(const QString& value);
    static QString ageLabel(const JsonObject& row, QDate today);
    static QString addressOf(const JsonObject& row);
    // The rating dialog's chip text for 0..5 stars.
    static QString ratingVerdict(int stars);

    // --- timeline
    // "No date recorded", the text itself when it is not a date-time, else "5 Mar 2024" (local day).
    static QString dayOf(const QString& occurredAt);
    static QString openNoteLabel(const ClinicalSearchHit& hit);
};
