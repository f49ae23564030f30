/*
 * Pins the names, numbers and wire tokens of the clinical and dental enumerations, together with
 * the facts derived from a tooth number. Names in code style and tokens in wire style are separate
 * vocabularies, and the tests check that a parser for one refuses the other's spelling.
 */
#include "services/clinical_resources/clinical_resource_lifecycle_vocabulary.h"
#include "services/clinical_resources/clinical_resource_scope_type.h"
#include "services/clinical_resources/dental_vocabulary.h"

#include <gtest/gtest.h>

TEST(ClinicalVocabulary, NamesTextsAndPositions)
{
    EXPECT_EQ(clinicalValueText(ClinicalRetentionStrategy::patientPolicy), QStringLiteral("ClinicalRetentionStrategy.patientPolicy"));
    // The numeric positions are pinned too, so reordering the enumerators or inserting one ahead
    // of these fails here.
    EXPECT_EQ(int(ClinicalRetentionStrategy::financialPolicy), 1);
    EXPECT_EQ(int(ClinicalRetentionStrategy::protocolCompaction), 3);
    // The enumerator cannot be called export, a C++ keyword, so its name differs from its
    // identifier.
    EXPECT_EQ(clinicalValueName(ClinicalResourceLifecycleCapability::exportCapability), QStringLiteral("export"));
    EXPECT_EQ(clinicalValueFromName<DentalModuleState>(u"readOnly"), DentalModuleState::readOnly);
    // Lookup by name wants the exact camel-case name; the underscore form gives no value, not a
    // near match.
    EXPECT_FALSE(clinicalValueFromName<DentalModuleState>(u"read_only"));
    EXPECT_EQ(ClinicalResourceScopeTypes::tryParseWire(u"treatment_plan"), ClinicalResourceScopeType::treatmentPlan);
    // The other way round from the lookup above: the wire form is treatment_plan, and the
    // enumerator's own name is refused.
    EXPECT_FALSE(ClinicalResourceScopeTypes::tryParseWire(u"treatmentPlan"));
    EXPECT_EQ(ClinicalResourceScopeTypes::text(ClinicalResourceScopeType::financialAccount),
              QStringLiteral("ClinicalResourceScopeType.financialAccount"));
}

TEST(DentalVocabulary, TeethSurfacesAndWireTokens)
{
    using V = DentalVocabulary;
    struct Tooth {
        int number;
        DentalQuadrant quadrant;
        DentalDentition dentition;
        DentalArch arch;
        DentalSide side;
        DentalToothClass cls;
    };
    // Tooth numbers have two digits: the tens give the quadrant, 1 to 4 permanent and 5 to 8
    // primary, and the units count from the midline. The class needs both digits: 14 is a
    // premolar, but 64, also fourth in its quadrant, is a molar because primary teeth have no
    // premolars.
    const Tooth teeth[] = {
        {55, DentalQuadrant::upperRightPrimary, DentalDentition::primary, DentalArch::upper, DentalSide::right, DentalToothClass::molar},
        {14, DentalQuadrant::upperRightPermanent, DentalDentition::permanent, DentalArch::upper, DentalSide::right, DentalToothClass::premolar},
        {64, DentalQuadrant::upperLeftPrimary, DentalDentition::primary, DentalArch::upper, DentalSide::left, DentalToothClass::molar},
        {33, DentalQuadrant::lowerLeftPermanent, DentalDentition::permanent, DentalArch::lower, DentalSide::left, DentalToothClass::canine},
        {41, DentalQuadrant::lowerRightPermanent, DentalDentition::permanent, DentalArch::lower, DentalSide::right, DentalToothClass::incisor},
        {85, DentalQuadrant::lowerRightPrimary, DentalDentition::primary, DentalArch::lower, DentalSide::right, DentalToothClass::molar},
    };
    for (const Tooth& t : teeth) {
        const auto q = V::quadrantOf(t.number);
        // Must stop the test on failure, since the quadrant is dereferenced in the checks that
        // follow.
        ASSERT_TRUE(q) << t.number;
        EXPECT_EQ(*q, t.quadrant) << t.number;
        EXPECT_EQ(V::dentition(*q), t.dentition) << t.number;
        EXPECT_EQ(V::arch(*q), t.arch) << t.number;
        EXPECT_EQ(V::side(*q), t.side) << t.number;
        EXPECT_EQ(V::toothClass(t.number), t.cls) << t.number;
    }
    // 91 would need a ninth quadrant, and 5 has no quadrant digit at all; both give no value.
    EXPECT_FALSE(V::quadrantOf(91));
    EXPECT_FALSE(V::quadrantOf(5));
    // Three outcomes: a known surface, a recognised token that is not supported, and an invalid
    // one. Matching is case-sensitive, so "Mesial" is invalid.
    EXPECT_EQ(V::classifySurfaceToken(u"occlusal"), V::SurfaceToken::surface);
    EXPECT_EQ(V::classifySurfaceToken(u"cervical_3"), V::SurfaceToken::unsupportedSurface);
    EXPECT_EQ(V::classifySurfaceToken(u"Mesial"), V::SurfaceToken::invalid);
    EXPECT_EQ(V::captureMethodToken(EstimateCaptureMethod::staffRecordedInPerson), QStringLiteral("staff_recorded_in_person"));
    EXPECT_FALSE(V::captureMethodFromToken(u"staffRecordedInPerson"));
    EXPECT_EQ(V::linkTypeToken(SpecialtyLinkType::stockMovement), QStringLiteral("stock_movement"));
    // Each capital starts a new word, even a single letter at the end, while the digits in sha256
    // stay attached.
    EXPECT_EQ(V::payloadKey(ImagingMetadataField::pixelSpacingUmX), QStringLiteral("pixel_spacing_um_x"));
    EXPECT_EQ(V::payloadKey(ImagingMetadataField::sha256), QStringLiteral("sha256"));
    EXPECT_EQ(V::payloadKey(ImagingMetadataField::calibrationMethod), QStringLiteral("calibration_method"));
}
