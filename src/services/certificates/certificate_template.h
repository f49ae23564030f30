#pragma once

#include "runtime/json_value.h"

#include <QHash>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

// A certificate or letter as a title and a body of plain text in which "{{name}}" marks a
// blank (lower-case letters, digits and "_" only). Some blanks are filled from the record; the
// others are asked of the doctor.
struct CertificateTemplate {
    QString id;
    QString title;
    QString body;
    bool shipped = false;  // never stored

    // "\{\{([a-z0-9_]+)\}\}"
    static const QRegularExpression& placeholderPattern();
    // The names the record fills: patient_name, patient_number, date, doctor_name,
    // registration, clinic_name, clinic_phone.
    static const QStringList& recordDerivedNames();

    // The members "id", "title" and "body" as text (a missing one or null is empty).
    static CertificateTemplate fromJson(const JsonObject& json);
    JsonObject toJson() const;
    // The compact JSON text {"id","title","body"}.
    QString encode() const;
    // None for text that is not a JSON object or a template without an id, a title or a body
    // that is not blank.
    static std::optional<CertificateTemplate> tryDecode(const QString& text);
    bool isValid() const;

    // Distinct placeholder names of the body in order of first appearance.
    QStringList placeholders() const;
    // The same without the record-derived names.
    QStringList askedOf() const;

    struct Resolved {
        QStringList missing;  // in order of first missing occurrence, each once
        QString text;
    };
    // One pass, left to right: a placeholder with a value that is not blank after trimming is
    // replaced by the trimmed value (never scanned again); one without stays as written.
    Resolved resolve(const QHash<QString, QString>& values) const;

    static QString labelFor(const QString& name);
};
