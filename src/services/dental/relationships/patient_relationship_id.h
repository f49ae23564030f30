#pragma once

#include <QString>

enum class PatientRelationshipType { household, guardian, emergencyContact, guarantor, payer };

// The name of a relationship read from a source patient to a target patient: the same pair and
// type always give the same id, the other direction or another type another one.
class PatientRelationshipId {
public:
    explicit PatientRelationshipId(QString text) : _text(std::move(text)) {}

    // "<type>:<source>><target>" with both ids URI-component encoded, or, when that is longer
    // than 128 code points, "<type>:sha256:<hex>" over type, source and target joined by U+0000.
    // FormatError "relationship_source_id_invalid", "relationship_target_id_invalid",
    // "relationship_self_link", "relationship_id_invalid".
    static PatientRelationshipId directional(const QString& sourcePatientId, const QString& targetPatientId,
                                             PatientRelationshipType type);

    static QString wireText(PatientRelationshipType type);
    // The type of a wire text; false when it names none.
    static bool tryParseType(const QString& wire, PatientRelationshipType& out);

    const QString& text() const { return _text; }
    bool operator==(const PatientRelationshipId& other) const = default;

private:
    QString _text;
};
