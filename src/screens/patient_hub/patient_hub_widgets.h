#pragma once

#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_icon.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <functional>

class ClinicalTextLabel;
class QWidget;

// The small building blocks the patient record hub's panes share beside ShellWidgets: a muted
// line, the labelled detail row, the empty and unreadable section bodies, a keyed button, a
// section, and a holder whose content is replaced in place.
class PatientHubWidgets {
public:
    static ClinicalTextLabel* smallMuted(const QString& text);
    // An icon, the label above the value; the value's object name is "detail-<key>".
    static QWidget* detailRow(const QString& label, const QString& value, ClinicalIcon icon, const QString& key = QString());
    static QWidget* sectionEmpty(ClinicalIcon icon, const QString& body, const QString& title);
    // "These records could not be read", with "Retry" running `retry`.
    static QWidget* sectionLoadError(std::function<void()> retry);
    static ClinicalButton* button(const QString& label, ClinicalButtonVariant variant, ClinicalIcon icon, const QString& key,
                                  std::function<void()> onPressed);
    // A section of the collection pane: its title, description, trailing action and body.
    static QWidget* section(const QString& title, const QString& description, QWidget* trailing, QWidget* child,
                            const QString& key);
    // A column holding one widget, whose content `refill` replaces in place.
    static QWidget* holder(QWidget* content, const QString& key);
    // The holder takes new content in place of what it showed; the focus stays inside it. Called
    // from the hub's rebuild only, never from inside one of the widgets it replaces.
    static void refill(QWidget* holder, QWidget* content);
    // Closes the dialog route that holds `dialog` with this result.
    static void popWith(QWidget* dialog, const QVariant& value);
};
