#pragma once

#include <QString>

// One ingredient of a catalogue medicine's composition: its name, the strength as written
// ("500", "2.5", "1/2"; empty when none) and the unit ("mg", "IU"; empty when none).
struct DrugIngredient {
    QString name;
    QString strength;
    QString unit;

    bool operator==(const DrugIngredient&) const = default;
    // "Paracetamol 500mg"; the name alone without a strength.
    QString toString() const { return strength.isEmpty() ? name : name + u' ' + strength + unit; }
};
