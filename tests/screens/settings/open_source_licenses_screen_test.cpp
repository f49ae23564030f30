#include "screens/settings/open_source_licenses_screen.h"

#include <QStringList>

#include <algorithm>

#include <gtest/gtest.h>

// Every third-party library and asset the program is linked with or ships has its notice on
// the page, under the name it is known by.
TEST(OpenSourceLicensesScreen, EveryLinkedLibraryHasItsNotice)
{
    const QStringList linked{
        QStringLiteral("libargon2"), QStringLiteral("Leptonica"), QStringLiteral("libqrencode"),
        QStringLiteral("libsecret"), QStringLiteral("Manrope"),  QStringLiteral("Material Icons"),
        QStringLiteral("Noto Sans Devanagari"), QStringLiteral("OpenSSL"), QStringLiteral("PDFium"),
        QStringLiteral("Qt 6"),      QStringLiteral("SQLite"),   QStringLiteral("Tesseract"),
        QStringLiteral("tpm2-tss"),  QStringLiteral("zlib"),
    };
    const QList<OpenSourceLicensesScreen::Notice>& notices = OpenSourceLicensesScreen::notices();
    for (const QString& name : linked) {
        const auto found = std::find_if(notices.begin(), notices.end(), [&](const OpenSourceLicensesScreen::Notice& n) {
            return n.component.contains(name, Qt::CaseInsensitive);
        });
        ASSERT_NE(found, notices.end()) << name.toStdString();
        EXPECT_FALSE(found->licence.isEmpty()) << name.toStdString();
        EXPECT_FALSE(found->holder.isEmpty()) << name.toStdString();
    }
    // Listed in alphabetical order, so that a reader finds a name where it belongs.
    for (qsizetype i = 1; i < notices.size(); ++i)
        EXPECT_LT(notices[i - 1].component.compare(notices[i].component, Qt::CaseInsensitive), 0)
            << notices[i].component.toStdString();
}
