#include "services/certificates/certificate_filing.h"

#include "runtime/state_error.h"

#include <gtest/gtest.h>

namespace {

// Who may sign is the staff roster's answer: a filing built without one refuses to file and
// offers nobody the letter, rather than letting anybody sign.
TEST(CertificateFiling_, WithoutAStaffRosterNothingIsFiledAndNobodyMaySign)
{
    const CertificateFiling filing(CertificateFiling::Dependencies{});
    EXPECT_FALSE(filing.setup(QStringLiteral("P-1"), QStringLiteral("Asha Rao")).signerMaySign);
    try {
        (void)filing.file(QByteArray("%PDF"), {}, {});
        ADD_FAILURE() << "filed without a staff roster";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "staff_roster_unavailable");
    }
}

}  // namespace
