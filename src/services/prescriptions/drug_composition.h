#pragma once

#include "services/prescriptions/drug_ingredient.h"

#include <QList>
#include <QString>

// A catalogue medicine's composition text split into its ingredients, as
// "Amoxycillin + Clavulanic Acid (500mg+125mg)" or "Amoxycillin (500mg) + Clavulanic Acid (125mg)".
// `confident` is false only when a trailing bracket of strengths could not be paired with the
// names. A pure function of its text; never fails.
class DrugComposition {
public:
    QList<DrugIngredient> ingredients;
    bool confident = true;

    static DrugComposition parse(const QString& text);

    // The steps, for tests.
    static QString cleanName(const QString& text);
    static QStringList splitMolecules(const QString& text);
    static DrugIngredient ingredient(const QString& name, const QString& strengthText);
};
