#pragma once

#include "screens/visits/visit_screens_environment.h"
#include "services/visits/after_visit_summary.h"

#include <QList>
#include <QSet>
#include <QWidget>

class ClinicalButton;
class ClinicalChoiceChip;
class QVBoxLayout;

// What the patient takes home from a signed visit: the doctor picks the sections (the assessment
// and the plan at first), sees the page, and prints it through the print preview or shares it as
// an A5 PDF (saved where the doctor chooses, the desktop's stand-in for a share sheet). Nothing
// is stored or sent before that.
class AfterVisitSummaryScreen : public QWidget {
    Q_OBJECT
public:
    AfterVisitSummaryScreen(VisitScreensEnvironment env, AfterVisitSummary summary, QWidget* parent = nullptr);

    void toggle(AfterVisitSection section);
    void print();
    void share();

    const QSet<AfterVisitSection>& chosen() const { return _chosen; }
    const AfterVisitSummary& summary() const { return _summary; }
    bool isBusy() const { return _busy; }
    // One chip per section with text, in S, O, A, P order.
    QList<ClinicalChoiceChip*> chips() const { return _chips; }
    ClinicalButton* printButton() const { return _print; }
    ClinicalButton* shareButton() const { return _share; }
    bool showsEmptyState() const;

Q_SIGNALS:
    void shared();

private:
    void refresh();
    void setBusy(bool busy);

    VisitScreensEnvironment _env;
    AfterVisitSummary _summary;
    QSet<AfterVisitSection> _chosen;
    bool _busy = false;
    QList<ClinicalChoiceChip*> _chips;
    QList<AfterVisitSection> _chipSections;
    QWidget* _empty = nullptr;
    QWidget* _preview = nullptr;
    QVBoxLayout* _previewLayout = nullptr;
    ClinicalButton* _print = nullptr;
    ClinicalButton* _share = nullptr;
};
