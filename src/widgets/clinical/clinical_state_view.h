#pragma once

#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_state_kind.h"

#include <QPointer>
#include <QWidget>

class ClinicalButton;
class ClinicalCard;
class ClinicalProgress;
class ClinicalTextLabel;
class QScrollArea;

// Fills an area with a loading, empty, no-results, warning or error message and up to two
// ways out, on a toned card centred in the space (scrolling when it does not fit).
class ClinicalStateView : public QWidget {
    Q_OBJECT
public:
    ClinicalStateView(ClinicalStateKind kind, const QString& title, QWidget* parent = nullptr);

    void setMessage(const QString& message);
    void setPrimaryAction(ClinicalButton* action);
    void setSecondaryAction(ClinicalButton* action);
    void setIcon(ClinicalIcon icon);
    // A view placed in a list or another unbounded column sets this to false: it is then not
    // wrapped in a scroll view.
    void setBoundedHeight(bool bounded);

    ClinicalStateKind kind() const { return _kind; }
    ClinicalCard* card() const { return _card; }
    bool isScrollWrapped() const { return _scroll != nullptr; }
    bool hasTitleLine() const { return _titleText != nullptr; }
    bool showsMessage() const { return _messageText != nullptr; }
    // The actions in their order on screen (secondary first).
    QList<ClinicalButton*> actionsInOrder() const;

private:
    void rebuild();

    ClinicalStateKind _kind;
    QString _title;
    QString _message;
    ClinicalIcon _icon = ClinicalIcon::none;
    QPointer<ClinicalButton> _primary;
    QPointer<ClinicalButton> _secondary;
    bool _bounded = true;
    ClinicalCard* _card = nullptr;
    QScrollArea* _scroll = nullptr;
    ClinicalTextLabel* _titleText = nullptr;
    ClinicalTextLabel* _messageText = nullptr;
    ClinicalProgress* _progress = nullptr;
};
