/*
 * Turns a fixed table of licence notices into a scrolling-style page of cards, with no file,
 * network or database read. The constructor walks notices() once, builds one card per entry,
 * stacks the cards in a column and hands that column to a scaffold that also carries the page
 * header. A component added to the table therefore appears on the page with no further change.
 */
#include "screens/settings/open_source_licenses_screen.h"

#include "screens/shell_widgets.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QVBoxLayout>

const QList<OpenSourceLicensesScreen::Notice>& OpenSourceLicensesScreen::notices()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers. The entries fill Notice by position: component, licence, holder. All
    // three are strings, so a swapped pair would still compile and show under the wrong role.
    static const QList<Notice> list{
        {QStringLiteral("Argon2 reference implementation (libargon2)"), QStringLiteral("CC0 1.0 or Apache License 2.0"),
         QStringLiteral("Daniel Dinu, Dmitry Khovratovich, Jean-Philippe Aumasson and Samuel Neves")},
        {QStringLiteral("Leptonica"), QStringLiteral("BSD 2-Clause licence"), QStringLiteral("Dan S. Bloomberg")},
        {QStringLiteral("libqrencode"), QStringLiteral("GNU Lesser General Public License 2.1 or later"),
         QStringLiteral("Kentaro Fukuchi")},
        {QStringLiteral("libsecret"), QStringLiteral("GNU Lesser General Public License 2.1 or later"),
         QStringLiteral("The GNOME Project")},
        {QStringLiteral("Manrope typeface"), QStringLiteral("SIL Open Font License 1.1"), QStringLiteral("Mikhail Sharanda")},
        {QStringLiteral("Material Icons"), QStringLiteral("Apache License 2.0"), QStringLiteral("Google LLC")},
        {QStringLiteral("Noto Sans Devanagari typeface"), QStringLiteral("SIL Open Font License 1.1"),
         QStringLiteral("Google LLC")},
        {QStringLiteral("OpenSSL"), QStringLiteral("Apache License 2.0"), QStringLiteral("The OpenSSL Project Authors")},
        {QStringLiteral("PDFium (in Qt PDF)"), QStringLiteral("BSD 3-Clause licence"), QStringLiteral("The PDFium Authors")},
        {QStringLiteral("Qt 6"), QStringLiteral("GNU Lesser General Public License 3.0"), QStringLiteral("The Qt Company Ltd.")},
        {QStringLiteral("SQLite"), QStringLiteral("Public domain"), QStringLiteral("D. Richard Hipp and the SQLite developers")},
        {QStringLiteral("Tesseract OCR"), QStringLiteral("Apache License 2.0"), QStringLiteral("Google LLC and the Tesseract contributors")},
        {QStringLiteral("TPM2 Software Stack (tpm2-tss)"), QStringLiteral("BSD 2-Clause licence"),
         QStringLiteral("The tpm2-software contributors")},
        {QStringLiteral("zlib"), QStringLiteral("zlib licence"), QStringLiteral("Jean-loup Gailly and Mark Adler")},
    };
    return list;
}

OpenSourceLicensesScreen::OpenSourceLicensesScreen(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("open-source-licenses"));
    QList<QWidget*> cards;
    // Nothing sorts the entries here: the cards appear in table order, so a new component has to
    // be inserted at its alphabetical place.
    for (const Notice& notice : notices()) {
        auto* card = new ClinicalCard(ShellWidgets::column(
            {ShellWidgets::text(notice.component, ShellWidgets::Role::label),
             ShellWidgets::text(notice.licence, ShellWidgets::Role::body),
             ShellWidgets::text(QStringLiteral("© ") + notice.holder, ShellWidgets::Role::muted)},
            4));
        // The semantic label is one string of name and licence, such as "zlib. zlib licence"; the
        // holder appears only in the visible text.
        card->setSemanticLabel(notice.component + QStringLiteral(". ") + notice.licence);
        cards.append(card);
    }
    auto* scaffold = new ClinicalScaffold(ShellWidgets::column(cards, 12));
    auto* header = new ClinicalPageHeader(QStringLiteral("Open-source licenses"));
    header->setEyebrow(QStringLiteral("Halvyra"));
    header->setSubtitle(QStringLiteral("Halvyra is built with the following software. Each is used under its own licence."));
    scaffold->setHeader(header);
    scaffold->setMaxContentWidth(920);
    // Constructing the layout with this screen installs it, and addWidget then makes the scaffold
    // a child of the screen, which deletes it.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scaffold);
}
