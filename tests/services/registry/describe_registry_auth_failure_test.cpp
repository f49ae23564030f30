/*
 * Passes exceptions of several kinds to describeRegistryAuthFailure and compares the one-line text
 * that comes back, covering whitespace, the fallback name and the length limit.
 */
#include "services/registry/describe_registry_auth_failure.h"
#include "services/registry/registry_auth_rejected.h"
#include "services/registry/registry_google_session_required.h"
#include "services/registry/registry_transport_failure.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(DescribeRegistryAuthFailure, OneTrimmedLineOfAtMostTwoHundredCharacters)
{
    EXPECT_EQ(describeRegistryAuthFailure(RegistryTransportFailure(QStringLiteral("  tls\tfailed \n\n here  "))),
              QStringLiteral("tls failed here"));
    // A message that is blank after trimming falls back to the name of the type, so the line is
    // not empty.
    EXPECT_EQ(describeRegistryAuthFailure(RegistryTransportFailure(QStringLiteral(" \n "))), QStringLiteral("RegistryTransportFailure"));
    EXPECT_EQ(describeRegistryAuthFailure(RegistryGoogleSessionRequired()), QStringLiteral("RegistryGoogleSessionRequired"));
    EXPECT_EQ(describeRegistryAuthFailure(std::runtime_error("socket closed")), QStringLiteral("socket closed"));
    EXPECT_EQ(describeRegistryAuthFailure(RegistryAuthRejected(RegistryAuthRejected::Reason::callbackRejected)),
              QStringLiteral("RegistryAuthRejected(callback_rejected)"));

    const QString exactly200(200, QLatin1Char('a'));
    EXPECT_EQ(describeRegistryAuthFailure(RegistryTransportFailure(exactly200)), exactly200);
    // At 201 characters the text is one too long, so 199 are kept and the ellipsis U+2026 takes
    // the last place, which keeps the total at 200.
    const QString cut = describeRegistryAuthFailure(RegistryTransportFailure(exactly200 + QLatin1Char('b')));
    EXPECT_EQ(cut.size(), 200);
    EXPECT_EQ(cut, QString(199, QLatin1Char('a')) + QChar(0x2026));
}
