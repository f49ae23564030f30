/*
 * Builds the cards of one document collection from the patient's full document list. setDocuments
 * filters the rows of its kind and fills the widget with an error view, an empty view or a lazy
 * column of cards. viewerDocumentsFor supplies the viewer pages and a row-to-page list, and
 * PatientDocumentActions::open uses it too, so both number the pages alike. Cards are made by
 * static functions that carry copies of the row, the pages and the callbacks, so a tap needs
 * nothing from the collection widget itself.
 */
#include "screens/patient_hub/patient_document_collection.h"

#include "screens/patient_hub/patient_document_viewer.h"
#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/patient_hub/patient_hub_widgets.h"
#include "screens/shell_widgets.h"
#include "theme/app_theme.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_lazy_column.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

PatientDocumentCollection::PatientDocumentCollection(Kind kind, Actions actions, QWidget* parent)
    : QWidget(parent), _kind(kind), _actions(std::move(actions))
{
    // Indexed by the numeric value of Kind, so the order has to follow the enumerators:
    // certificates is 1 and gets "certificates-collection". A new kind needs its own entry here,
    // or the lookup below runs past the array.
    static const QString keys[3] = {QStringLiteral("documents-collection"), QStringLiteral("certificates-collection"),
                                    QStringLiteral("prescriptions-collection")};
    setObjectName(keys[int(kind)]);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

void PatientDocumentCollection::setDocuments(const QList<JsonObject>& documents, bool readFailed, bool processingPrescription)
{
    // build() makes its widgets anew on each call, so the cards and their menus are bound to the
    // rows passed in this time.
    PatientHubWidgets::refill(this, build(documents, readFailed, processingPrescription));
}

QList<JsonObject> PatientDocumentCollection::rowsOf(Kind kind, const QList<JsonObject>& documents)
{
    // The second argument of documentsFor selects prescriptions, the third certificates. The last
    // case breaks out to the return after the switch, which gives the function a result on every
    // path without a default label.
    switch (kind) {
    case Kind::documents:
        return PatientHubRules::documentsFor(documents, false);
    case Kind::certificates:
        return PatientHubRules::documentsFor(documents, false, true);
    case Kind::prescriptions:
        break;
    }
    return PatientHubRules::documentsFor(documents, true);
}

QList<PatientViewerDocument> PatientDocumentCollection::viewerDocumentsFor(const QList<JsonObject>& rows, QList<int>* pageOfRow)
{
    // Entries are appended to pageOfRow and it is not cleared first, so callers pass an empty
    // list.
    QList<PatientViewerDocument> pages;
    for (const JsonObject& row : rows) {
        const auto path = PatientHubRules::viewerPathFor(row);
        // A row without a page still gets an entry, to keep pageOfRow as long as rows. A photo, a
        // digital prescription and another photo give 0, -1, 1 and two pages.
        if (PatientHubRules::isDigitalPrescription(PatientHubRules::documentType(row)) || !path) {
            if (pageOfRow)
                pageOfRow->append(-1);
            continue;
        }
        // The size before the append below is the index the new page is about to get, so this step
        // has to come first.
        if (pageOfRow)
            pageOfRow->append(int(pages.size()));
        const QString id = PatientHubRules::text(row.value(QStringLiteral("id")));
        pages.append({*path, PatientHubRules::documentTitle(row),
                      PatientHubRules::formatPatientDateTime(row.value(QStringLiteral("created_at"))),
                      id.isEmpty() ? *path : id});
    }
    return pages;
}

QWidget* PatientDocumentCollection::build(const QList<JsonObject>& documents, bool readFailed, bool processingPrescription) const
{
    const QList<JsonObject> rows = rowsOf(_kind, documents);
    // The failure counts only when the whole document list is empty, not just the rows of this
    // kind. If a failed read still comes with documents they are shown, and a kind with no rows
    // among them gets its empty view.
    if (_kind != Kind::prescriptions)
        return buildList(rows, readFailed && documents.isEmpty());
    QList<QWidget*> parts;
    // The progress card is added above the list instead of replacing it, so prescriptions already
    // filed can be opened meanwhile.
    if (processingPrescription) {
        auto* progress = new ClinicalProgress(QStringLiteral("Optimizing the captured prescription"));
        auto* card = new ClinicalCard(progress);
        card->setTone(ClinicalCardTone::info);
        card->setTitle(QStringLiteral("Processing prescription"));
        card->setObjectName(QStringLiteral("processing-prescription"));
        parts << card;
    }
    parts << buildList(rows, readFailed && documents.isEmpty());
    return ShellWidgets::column(parts, 12);
}

QWidget* PatientDocumentCollection::buildList(const QList<JsonObject>& rows, bool readFailed) const
{
    // Tested before the empty case, because a failed read has no rows either and would otherwise
    // claim that nothing is filed.
    if (readFailed)
        return PatientHubWidgets::sectionLoadError(_actions.retry);
    if (rows.isEmpty()) {
        switch (_kind) {
        case Kind::documents:
            return PatientHubWidgets::sectionEmpty(ClinicalIcon::inboxOutline, QStringLiteral("Add a report, scan, or clinical image."),
                                                   QStringLiteral("No documents yet"));
        case Kind::certificates:
            return PatientHubWidgets::sectionEmpty(ClinicalIcon::inboxOutline,
                                                   QStringLiteral("A sick-leave or fitness certificate written here carries your "
                                                                  "registration number and is filed against this patient."),
                                                   QStringLiteral("No certificates yet"));
        case Kind::prescriptions:
            break;
        }
        return PatientHubWidgets::sectionEmpty(ClinicalIcon::inboxOutline,
                                               QStringLiteral("Create a digital prescription or capture a handwritten one."),
                                               QStringLiteral("No prescriptions yet"));
    }
    QList<int> pageOf;
    const QList<PatientViewerDocument> pages = viewerDocumentsFor(rows, &pageOf);
    // A long record's cards are made as they come into view.
    const Actions actions = _actions;
    // The factory runs later, after this function has returned, so it captures everything by
    // value; the Qt lists are implicitly shared, which keeps those copies cheap. Every card
    // receives the full page list, since its page number has meaning only against that list.
    return new ClinicalLazyColumn(
        int(rows.size()), [actions, rows, pages, pageOf](int i) { return card(actions, rows.at(i), pages, pageOf.at(i)); }, 12,
        80);
}

QWidget* PatientDocumentCollection::card(const Actions& actions, const JsonObject& row, const QList<PatientViewerDocument>& pages,
                                         int page)
{
    const QString kind = PatientHubRules::documentType(row);
    const bool digital = PatientHubRules::isDigitalPrescription(kind);
    const QString title = PatientHubRules::documentTitle(row);
    // A digital prescription has page -1 and still opens, from its own content, so the page number
    // alone does not decide.
    const bool opens = digital || page >= 0;
    auto* content = new QWidget;
    auto* line = new QHBoxLayout(content);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(new ClinicalIconBadge(digital ? ClinicalIcon::editNote : ClinicalIcon::visibility, 40, 20), 0, Qt::AlignTop);
    auto* titleText = new ClinicalTextLabel(title, [](const AppTheme& t) { return t.textTheme.titleSmall; });
    titleText->setObjectName(QStringLiteral("document-title"));
    QList<QWidget*> texts{titleText,
                          PatientHubWidgets::smallMuted(PatientHubRules::formatPatientDateTime(row.value(QStringLiteral("created_at"))))};
    if (!digital && page < 0) {
        auto* missing = PatientHubWidgets::smallMuted(QStringLiteral("Document unavailable on this device."));
        missing->setObjectName(QStringLiteral("document-unavailable"));
        texts << missing;
    }
    line->addWidget(ShellWidgets::column(texts, 4), 1);
    auto* menuButton = new QToolButton;
    menuButton->setObjectName(QStringLiteral("document-options"));
    menuButton->setText(QStringLiteral("\u22ee"));
    menuButton->setToolTip(QStringLiteral("Document options"));
    menuButton->setAccessibleName(QStringLiteral("Document options"));
    menuButton->setPopupMode(QToolButton::InstantPopup);
    // The menu is not attached to the button with setMenu, so the click arrives here and
    // popupOptions does the placing.
    QObject::connect(menuButton, &QToolButton::clicked, menuButton,
                     [menuButton, actions, row] { popupOptions(menuButton, actions, row); });
    line->addWidget(menuButton, 0, Qt::AlignTop);
    auto* card = new ClinicalCard(content);
    card->setObjectName(QStringLiteral("document-card"));
    card->setProperty("documentId", ValueText::of(row.value(QStringLiteral("id"))));
    card->setPadding(QMargins(16, 16, 16, 16));
    card->setSemanticLabel(opens ? QStringLiteral("Open ") + title : QStringLiteral("Document unavailable: ") + title);
    // A card that cannot open gets no tap handler, but its options button works as on the others,
    // so the document can still be renamed or deleted.
    if (opens)
        card->setOnTap([actions, row, pages, page, digital] {
            if (digital) {
                if (actions.openTextPrescription)
                    actions.openTextPrescription(row);
            } else if (actions.openPages) {
                actions.openPages(pages, page);
            }
        });
    return card;
}

void PatientDocumentCollection::popupOptions(QWidget* menuButton, const Actions& actions, const JsonObject& row)
{
    // The menu is made when it is first asked for: a long record has hundreds of cards, and a
    // menu each is most of what building them costs.
    if (!menuButton->findChild<QMenu*>()) {
        // The button owns the menu, which is how findChild meets it again at the next click. The
        // entries, including whether the photo text is offered, are settled at this first click.
        auto* menu = new QMenu(menuButton);
        auto addAction = [menu, actions, row](const QString& label, const QString& action) {
            QAction* entry = menu->addAction(label);
            entry->setData(action);
            QObject::connect(entry, &QAction::triggered, menu, [actions, row, action] {
                if (actions.documentAction)
                    actions.documentAction(action, row);
            });
        };
        // The second argument is the string that PatientDocumentActions::handle compares, so it
        // must stay in step with that method; the label can change freely.
        if (PatientHubRules::hasRecognizableText(row))
            addAction(QStringLiteral("Text in this photo"), QStringLiteral("text"));
        addAction(QStringLiteral("Rename"), QStringLiteral("rename"));
        addAction(QStringLiteral("Delete"), QStringLiteral("delete"));
    }
    // Below the button, kept inside the program's window: a card at the right or bottom edge
    // opens its menu to the left of or above the button instead.
    QMenu* menu = menuButton->findChild<QMenu*>();
    const QRect window = menuButton->window()->geometry();
    const QSize size = menu->sizeHint();
    // Lines up the right edges: for a button 40 wide and a menu 150 wide, the menu starts 110 to
    // the left of the button.
    QPoint at = menuButton->mapToGlobal(QPoint(menuButton->width() - size.width(), menuButton->height()));
    if (at.y() + size.height() > window.bottom())
        at.setY(menuButton->mapToGlobal(QPoint(0, 0)).y() - size.height());
    // std::clamp needs a lower bound no greater than the upper one, which the inner max ensures
    // when the menu is wider than the window. With left 100, right 219 and a menu 150 wide, the
    // upper bound would be 69; max raises it to 100 and the menu starts at the left edge.
    at.setX(std::clamp(at.x(), window.left(), std::max(window.left(), window.right() - size.width())));
    // This also catches a menu that was moved above the button and now starts over the window's
    // top edge: it is pinned to the top.
    at.setY(std::clamp(at.y(), window.top(), std::max(window.top(), window.bottom() - size.height())));
    menu->popup(at);
}
