/*
 * Keeps a column of rows in step with the shared list of start-up notices. A change reaches the
 * listener, is queued to the bar's own thread and ends in rebuild(), which compares the list with
 * what is already shown before it replaces any row. A row's close control does not remove the row
 * itself: it dismisses the notice by id, and the row goes when the changed list comes back. The
 * constructor and showEvent() read the list directly, since no change may arrive to trigger the
 * first fill.
 */
#include "screens/clinical_startup_notice_bar.h"

#include "services/clinical_startup_notices.h"
#include "theme/app_theme.h"
#include "theme/app_typography.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_icon_button.h"
#include "widgets/clinical/clinical_status_tone.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QHBoxLayout>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace {

// Only `serious` gets the danger tone; any other severity falls back to info.
ClinicalStatusTone toneOf(ClinicalNoticeSeverity severity)
{
    return severity == ClinicalNoticeSeverity::serious ? ClinicalStatusTone::danger : ClinicalStatusTone::info;
}

// One notice: toned ground, icon, texts and the close control.
class NoticeRow final : public QWidget {
public:
    NoticeRow(const ClinicalStartupNotice& notice, QWidget* parent) : QWidget(parent), _tone(toneOf(notice.severity))
    {
        setObjectName(QStringLiteral("clinical-startup-notice-") + notice.id);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(16, 10, 8, 10);
        layout->setSpacing(12);
        const ClinicalStatusTone tone = _tone;
        auto* icon = new ClinicalIconView(
            tone == ClinicalStatusTone::danger ? ClinicalIcon::errorOutline : ClinicalIcon::infoOutline, 20,
            [tone](const ClinicalColors& c) { return ClinicalToneColors::of(tone, c).ink; }, this);
        layout->addWidget(icon, 0, Qt::AlignTop);

        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = new ClinicalTextLabel(
            notice.title, [tone](const AppTheme& t) {
                return t.textTheme.labelLarge.withColor(ClinicalToneColors::of(tone, t.colors).ink);
            }, this);
        title->setObjectName(QStringLiteral("notice-title"));
        texts->addWidget(title);
        auto* body = new ClinicalTextLabel(
            notice.body, [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted); }, this);
        body->setObjectName(QStringLiteral("notice-body"));
        texts->addWidget(body);
        if (notice.detail) {
            auto* detail = new ClinicalTextLabel(*notice.detail, [](const AppTheme& t) {
                return AppTypography::tabular(t.textTheme.bodySmall.withColor(t.colors.inkSubtle));
            }, this);
            detail->setObjectName(QStringLiteral("notice-detail"));
            detail->setSelectable(true);
            texts->addWidget(detail);
        }
        layout->addLayout(texts, 1);

        // The id is copied because `notice` is a reference into the caller's list, while the click
        // can come long after the constructor has returned.
        const QString id = notice.id;
        auto* close = new ClinicalIconButton(ClinicalIcon::close, QStringLiteral("Dismiss notice: ") + notice.title,
                                             [id] { ClinicalStartupNotices::dismiss(id); }, this);
        close->setObjectName(QStringLiteral("notice-dismiss"));
        layout->addWidget(close, 0, Qt::AlignTop);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), ClinicalToneColors::of(_tone, ClinicalColors::of(this)).ground);
    }

private:
    ClinicalStatusTone _tone;
};

const char* const kScopeProperty = "halvyraNoticeBarScope";

}  // namespace

ClinicalStartupNoticeBar::ClinicalStartupNoticeBar(QWidget* parent) : QWidget(parent)
{
    setObjectName(QString::fromLatin1(kObjectName));
    // Marks this widget as a bar, so that isNested() of a bar deeper in the page can find it.
    setProperty(kScopeProperty, true);
    _rows = new QVBoxLayout(this);
    _rows->setContentsMargins(0, 0, 0, 0);
    _rows->setSpacing(1);
    QPointer<ClinicalStartupNoticeBar> self(this);
    _listener = ClinicalStartupNotices::addListener([self](const QList<ClinicalStartupNotice>& notices) {
        if (!self)
            return;
        // Queued even when the change is raised on the UI thread. A change caused by a row's close
        // click would otherwise delete that button while its own handler is still running.
        QMetaObject::invokeMethod(
            self.data(), [self, notices] {
                if (self)
                    self->rebuild(notices);
            },
            Qt::QueuedConnection);
    });
    // The parent chain may not be complete yet, so the nested check made here can be out of date;
    // showEvent() repeats it.
    rebuild(ClinicalStartupNotices::notices());
}

ClinicalStartupNoticeBar::~ClinicalStartupNoticeBar() { ClinicalStartupNotices::removeListener(_listener); }

// Climbs from the bar's parent to the window and looks at the siblings of each ancestor for the
// scope property. If a window holds a bar and a page, and that page holds this bar, the page's
// sibling is found and the result is true. The position among the siblings is not tested, and this
// bar's own siblings are not looked at.
bool ClinicalStartupNoticeBar::isNested() const
{
    // Another bar placed on an enclosing page: it is an earlier sibling of one of our ancestors.
    for (const QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        const QWidget* above = w->parentWidget();
        if (!above)
            break;
        for (const QObject* child : above->children()) {
            if (child != w && child->property(kScopeProperty).toBool())
                return true;
        }
    }
    return false;
}

void ClinicalStartupNoticeBar::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    rebuild(ClinicalStartupNotices::notices());
}

void ClinicalStartupNoticeBar::rebuild(const QList<ClinicalStartupNotice>& notices)
{
    const QList<ClinicalStartupNotice> shown = isNested() ? QList<ClinicalStartupNotice>() : notices;
    // With the same list and matching rows only the visibility is set, so showing the page again
    // keeps the existing rows and any text selected in them.
    if (shown == _shown && _rows->count() == shown.size()) {
        setVisible(!shown.isEmpty());
        return;
    }
    // takeAt() hands over the layout item but not its widget, so both are deleted here.
    while (QLayoutItem* item = _rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    _shown = shown;
    for (const ClinicalStartupNotice& notice : shown)
        _rows->addWidget(new NoticeRow(notice, this));
    setVisible(!shown.isEmpty());
    updateGeometry();
}
