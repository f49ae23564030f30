#pragma once

#include "services/clinical_startup_notice.h"

#include <QList>
#include <QWidget>

class QVBoxLayout;

// The start-up notices above a page: one row per notice, most severe first, each with its
// tone, title, body, optional selectable detail and a close control ("Dismiss notice: " and the
// title) that dismisses it. Empty (and taking no space) while there are no notices, and inside a
// page whose enclosing page already shows a bar, so nested pages never show the notices twice.
// Follows ClinicalStartupNotices from any thread; rows are rebuilt on the UI thread.
class ClinicalStartupNoticeBar : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kObjectName = "clinical-startup-notice-bar";

    explicit ClinicalStartupNoticeBar(QWidget* parent = nullptr);
    ~ClinicalStartupNoticeBar() override;

    // The notices shown now (none while nested or empty).
    QList<ClinicalStartupNotice> shownNotices() const { return _shown; }
    bool isNested() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild(const QList<ClinicalStartupNotice>& notices);

    int _listener = 0;
    QVBoxLayout* _rows;
    QList<ClinicalStartupNotice> _shown;
};
