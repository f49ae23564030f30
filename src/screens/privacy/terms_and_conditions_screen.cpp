/*
 * Builds a static, read-only page of legal text. The wording sits in one list of title and body
 * pairs, and the constructor turns each pair into a section under a fixed notice card, then wraps
 * the whole in a scaffold with a page header. Nothing is loaded or saved and no signal is
 * connected, so the page is complete once the constructor returns.
 */
#include "screens/privacy/terms_and_conditions_screen.h"

#include "screens/shell_widgets.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_card_tone.h"
#include "widgets/clinical/clinical_divider.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QVBoxLayout>

// Gives the texts without needing a screen instance. The list order is the order on the page.
const QList<TermsAndConditionsScreen::Section>& TermsAndConditionsScreen::sections()
{
    // Built on the first call and kept until the program ends, so the reference stays valid and
    // the repeated calls in the constructor copy nothing.
    static const QList<Section> list{
        {QStringLiteral("Data usage policy"),
         QStringLiteral("Your clinic's data is processed securely and kept strictly apart for each clinic code. It is not "
                        "shared, sold or analysed. Halvyra is local-first: your device is the primary authority over your "
                        "clinic's data.")},
        {QStringLiteral("Storage policy"),
         QStringLiteral("All medical data is primarily stored locally on your devices. A secure fallback backup may be "
                        "maintained via Google Drive or other designated secure cloud services to ensure data recovery. "
                        "Cloud services act as a secondary fallback and are not required for normal application operation.")},
        {QStringLiteral("Privacy and responsibility"),
         QStringLiteral("You are fully responsible for ensuring compliance with local healthcare privacy regulations "
                        "regarding the data you input. We provide the isolated storage infrastructure, but you maintain "
                        "full ownership and responsibility for the content.")},
        {QStringLiteral("Medical data disclaimer"),
         QStringLiteral("This software is a management tool, not a diagnostic device. It does not provide medical advice. "
                        "Always verify critical patient data independently.")},
        {QStringLiteral("Sync behavior"),
         QStringLiteral("Synchronization is limited to devices that share the same clinic code and the same connected clinic "
                        "Google Drive account. With Google Drive connected, the application queues changes locally, pushes "
                        "them to the encrypted backup, and other authorized devices pull them as they come online. "
                        "Synchronization across clinic codes is structurally prevented to keep patient data isolated.")},
        {QStringLiteral("Limitation of liability and refund policy"),
         QStringLiteral("If the app fails, breaks, or stops functioning correctly, the developer will work to fix the issue "
                        "as soon as possible. The app is intended to function for a lifetime. If it does not function as "
                        "promised and cannot be restored, a refund will be provided.")},
    };
    return list;
}

// Widgets are made first without a parent and joined from the inside out: labels into the card,
// sections into the column, the column into the scaffold, and the scaffold into this widget's
// layout.
TermsAndConditionsScreen::TermsAndConditionsScreen(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("terms-and-conditions-screen"));
    auto* important = new ClinicalCard(ShellWidgets::column(
        {ShellWidgets::text(QStringLiteral("Important"), ShellWidgets::Role::label),
         ShellWidgets::text(QStringLiteral("Clinic operators remain responsible for local healthcare privacy and "
                                           "record-handling requirements."),
                            ShellWidgets::Role::body)},
        4));
    important->setTone(ClinicalCardTone::info);
    important->setSemanticLabel(QStringLiteral("Important"));
    QList<QWidget*> parts{important};
    // Six sections give five dividers, so with the notice card the column holds 1 + 6 + 5 = 12
    // widgets.
    for (qsizetype i = 0; i < sections().size(); ++i) {
        // Dividers stand only between sections, so none follows the notice card directly.
        if (i > 0)
            parts.append(new ClinicalDivider);
        auto* body = ShellWidgets::text(sections().at(i).body, ShellWidgets::Role::body);
        // The bodies are whole paragraphs and have to break over several lines to fit the page
        // width.
        body->setWrap(true);
        auto* section = new ClinicalSection(sections().at(i).title, body);
        // Each section carries the same object name, so a lookup by name has to use findChildren
        // to get them all.
        section->setObjectName(QStringLiteral("terms-section"));
        parts.append(section);
    }
    auto* page = new ClinicalScaffold(ShellWidgets::column(parts, 16));
    auto* header = new ClinicalPageHeader(QStringLiteral("Terms and conditions"));
    header->setEyebrow(QStringLiteral("Legal and privacy"));
    header->setSubtitle(QStringLiteral("Read how Halvyra stores, synchronizes, and protects clinic data."));
    page->setHeader(header);
    // Keeps the text lines from stretching across a wide window.
    page->setMaxContentWidth(920);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout belongs to this widget, so adding the page here also makes the screen its parent
    // and owner.
    layout->addWidget(page);
}
