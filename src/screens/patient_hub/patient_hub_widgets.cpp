/*
 * Builders return newly allocated widgets with no parent, so whoever calls them has to put the
 * result into a layout or hand it to an owner. Colours are passed as functions of the theme
 * instead of fixed values. The object names set along the way are the handles by which a piece can
 * be found again. The last two methods act on widgets that already exist: one swaps the content of
 * a box, the other ends a dialog with a result.
 */
#include "screens/patient_hub/patient_hub_widgets.h"

#include "screens/shell_widgets.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_tab_order.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

ClinicalTextLabel* PatientHubWidgets::smallMuted(const QString& text)
{
    return new ClinicalTextLabel(text, [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted); });
}

QWidget* PatientHubWidgets::detailRow(const QString& label, const QString& value, ClinicalIcon icon, const QString& key)
{
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 8, 0, 8);
    line->setSpacing(12);
    line->addWidget(new ClinicalIconView(icon, 19, [](const ClinicalColors& c) { return c.inkMuted; }), 0, Qt::AlignTop);
    auto* labelText = new ClinicalTextLabel(label, [](const AppTheme& t) { return t.textTheme.labelMedium.withColor(t.colors.inkMuted); });
    auto* valueText = new ClinicalTextLabel(value, [](const AppTheme& t) { return t.textTheme.bodyMedium; });
    // A key "age" gives the name "detail-age". Rows built without a key all share "detail-value",
    // so only a keyed row can be told apart by name.
    valueText->setObjectName(key.isEmpty() ? QStringLiteral("detail-value") : QStringLiteral("detail-") + key);
    // The stretch of 1 gives the text column the width the icon leaves over.
    line->addWidget(ShellWidgets::column({labelText, valueText}, 4), 1);
    // The row carries label and value as one phrase, such as "Age: 42", because on screen they are
    // two separate labels.
    row->setAccessibleName(label + QStringLiteral(": ") + value);
    return row;
}

QWidget* PatientHubWidgets::sectionEmpty(ClinicalIcon icon, const QString& body, const QString& title)
{
    auto* content = new QWidget;
    auto* line = new QHBoxLayout(content);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(new ClinicalIconView(icon, 24, [](const ClinicalColors& c) { return c.inkMuted; }), 0, Qt::AlignTop);
    auto* titleText = new ClinicalTextLabel(title, [](const AppTheme& t) { return t.textTheme.titleSmall; });
    titleText->setObjectName(QStringLiteral("section-empty-title"));
    line->addWidget(ShellWidgets::column({titleText, smallMuted(body)}, 4), 1);
    auto* card = new ClinicalCard(content);
    card->setObjectName(QStringLiteral("section-empty"));
    card->setPadding(QMargins(16, 16, 16, 16));
    return card;
}

QWidget* PatientHubWidgets::sectionLoadError(std::function<void()> retry)
{
    auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("These records could not be read"));
    view->setObjectName(QStringLiteral("section-load-error"));
    view->setMessage(QStringLiteral("This patient may have history that is not being shown. Retry before treating this "
                                    "record as complete."));
    view->setSecondaryAction(button(QStringLiteral("Retry"), ClinicalButtonVariant::secondary, ClinicalIcon::refresh,
                                    QStringLiteral("section-retry"), std::move(retry)));
    view->setBoundedHeight(false);
    return view;
}

ClinicalButton* PatientHubWidgets::button(const QString& label, ClinicalButtonVariant variant, ClinicalIcon icon,
                                          const QString& key, std::function<void()> onPressed)
{
    auto* b = new ClinicalButton(label, variant, std::move(onPressed));
    b->setIcon(icon);
    b->setObjectName(key);
    return b;
}

QWidget* PatientHubWidgets::section(const QString& title, const QString& description, QWidget* trailing, QWidget* child,
                                    const QString& key)
{
    auto* s = new ClinicalSection(title, child);
    s->setDescription(description);
    // A null trailing widget is allowed and gives a section without an action beside its title.
    if (trailing)
        s->setTrailing(trailing);
    s->setObjectName(key);
    return s;
}

QWidget* PatientHubWidgets::holder(QWidget* content, const QString& key)
{
    QWidget* box = ShellWidgets::column({content}, 0);
    box->setObjectName(key);
    return box;
}

void PatientHubWidgets::refill(QWidget* holder, QWidget* content)
{
    // With no holder nothing would take ownership of the new content, so it is deleted here
    // instead of leaking.
    if (!holder) {
        delete content;
        return;
    }
    QLayout* layout = holder->layout();
    QWidget* focused = QApplication::focusWidget();
    // Read before the loop, since deleting the focused widget clears the focus. The holder is not
    // its own ancestor, so focus on the box itself does not count and simply stays there.
    const bool hadFocus = focused && holder->isAncestorOf(focused);
    // Built before it is placed: the holder's styles reach the new widgets once.
    while (QLayoutItem* item = layout->takeAt(0)) {
        // takeAt hands back the layout item alone, so widget and item are deleted separately. The
        // widget goes at once, not through deleteLater: a raw pointer to the old content is
        // dangling once this loop ends.
        if (QWidget* old = item->widget()) {
            old->hide();
            delete old;
        }
        delete item;
    }
    layout->addWidget(content);
    // Tab reaches what arrived where it stands on the page, not after everything built before it.
    ClinicalTabOrder::placeInReadingOrder(content);
    // The box itself takes the focus, because the widget that had it is gone.
    if (hadFocus)
        holder->setFocus(Qt::OtherFocusReason);
}

void PatientHubWidgets::popWith(QWidget* dialog, const QVariant& value)
{
    // Callers pass a QPointer that may have been cleared; a null dialog, or one with no navigator,
    // makes this a no-op.
    if (dialog)
        if (auto* nav = ClinicalNavigator::of(dialog))
            nav->popRouteOf(dialog, value);
}
