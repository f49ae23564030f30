// Composition texts split into ingredient rows, over the worked examples of catalogue entries.

#include "services/prescriptions/drug_composition.h"

#include <gtest/gtest.h>

namespace {

// One row of the table: the text, the ingredients expected in order, and whether the split counts
// as certain.
struct Case {
    const char* text;
    QList<DrugIngredient> ingredients;
    bool confident;
};

// Strength and unit default to empty, which is how the table writes an ingredient whose amount
// wasn't recognised.
DrugIngredient I(const char* name, const char* strength = "", const char* unit = "")
{
    return {QString::fromUtf8(name), QString::fromUtf8(strength), QString::fromUtf8(unit)};
}

TEST(DrugComposition, WorkedExamples)
{
    // Strengths in one closing bracket pair with the names by position, so "(500mg+125mg)" after
    // two names gives 500 to the first and 125 to the second. A single "(400mg)" after two names
    // can't be assigned: both stay without strength and the result isn't confident. An amount
    // outside brackets stays in the name, and one of an unsupported form, such as "2mg/5ml", is
    // dropped without lowering confidence.
    const QList<Case> cases{
        {"Paracetamol (500mg)", {I("Paracetamol", "500", "mg")}, true},
        {"Amoxycillin + Clavulanic Acid (500mg+125mg)",
         {I("Amoxycillin", "500", "mg"), I("Clavulanic Acid", "125", "mg")},
         true},
        {"Amoxycillin (500mg) + Clavulanic Acid (125mg)",
         {I("Amoxycillin", "500", "mg"), I("Clavulanic Acid", "125", "mg")},
         true},
        {"Cholecalciferol (60000 iu)", {I("Cholecalciferol", "60000", "IU")}, true},
        {"Insulin Glargine (100 IU/ml)", {I("Insulin Glargine", "100", "iu/ml")}, true},
        {"Ibuprofen + Paracetamol (400mg)", {I("Ibuprofen"), I("Paracetamol")}, false},
        {"Chlorhexidine (0.2% w/v)", {I("Chlorhexidine")}, true},
        {"Ondansetron (2mg/5ml)", {I("Ondansetron")}, true},
        {"Metformin 500mg", {I("Metformin 500mg")}, true},
        {"(500mg)", {}, false},
        {"", {}, true},
        {"   \t ", {}, true},
        // Edges: collapsed spaces and a trailing separator, brackets inside names, stray ")".
        {"  Vitamin   B12 ,+ Folic  Acid; (1500mcg + 5MG)", {I("Vitamin B12", "1500", "mcg"), I("Folic Acid", "5", "mg")}, true},
        {"Salbutamol (as sulphate (2+4)) + Guaifenesin", {I("Salbutamol (as sulphate"), I("Guaifenesin")}, true},
        {"A)) + B (2.5mg)", {I("A))"), I("B")}, false},
        {"A)) + B (2.5mg) + C (1mg)", {I("A))"), I("B", "2.5", "mg"), I("C", "1", "mg")}, true},
        {"Levothyroxine (1/2 mg)", {I("Levothyroxine", "1/2", "mg")}, true},
        {"Zinc (20mg 10mg)", {I("Zinc")}, true},
    };
    for (const Case& c : cases) {
        // Names the text in a failure message, since all rows share the same two checks.
        SCOPED_TRACE(c.text);
        const DrugComposition parsed = DrugComposition::parse(QString::fromUtf8(c.text));
        EXPECT_EQ(parsed.ingredients, c.ingredients);
        // Checked apart from the list, because an empty list can be either: blank text is
        // confident, "(500mg)" without a name is not.
        EXPECT_EQ(parsed.confident, c.confident);
    }
}

TEST(DrugComposition, IngredientTextForm)
{
    EXPECT_EQ(I("Paracetamol", "500", "mg").toString(), QStringLiteral("Paracetamol 500mg"));
    EXPECT_EQ(I("Zinc").toString(), QStringLiteral("Zinc"));
    // The micro sign is kept as written and not respelled as "mcg".
    EXPECT_EQ(DrugComposition::ingredient(QStringLiteral("Vit D"), QStringLiteral("1000 \u00B5g")).unit, QStringLiteral("\u00B5g"));
}

}  // namespace
