#include "screens/front_desk/queue_display_screen.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/ui_task.h"
#include "services/app_event_bus.h"
#include "services/appointments/opd_queue.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/visits/appointment_records.h"
#include "theme/app_fonts.h"
#include "theme/clinical_colors.h"
#include "utils/clinic_date_time.h"
#include "widgets/clinical/clinical_icon_button.h"
#include "widgets/clinical/clinical_navigator.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QPainter>
#include <QKeyEvent>
#include <QResizeEvent>
#include <algorithm>

namespace {

constexpr double kLabelPoints = 28;
constexpr double kNamePoints = 44;
constexpr double kNextPoints = 72;
constexpr double kNobodyPoints = 32;
constexpr double kNextGap = 40;
constexpr double kSectionGap = 56;
constexpr double kLineGap = 12;
constexpr double kMargin = 32;

QFont face(double points, bool bold)
{
    QFont font;
    font.setFamilies({AppFonts::latinFamily(), AppFonts::devanagariFamily()});
    font.setPointSizeF(std::max(1.0, points));
    font.setWeight(bold ? QFont::Bold : QFont::Medium);
    return font;
}

}  // namespace

// The board: every line of the display painted centred, the whole board scaled down uniformly
// when the window is smaller than it.
class QueueDisplayScreen::Board : public QWidget {
public:
    explicit Board(QueueDisplayScreen* owner) : QWidget(owner), _owner(owner) { setAttribute(Qt::WA_OpaquePaintEvent); }

    // The lines at scale 1 and the scale that fits them into the widget.
    struct Line {
        QString text;
        double points = 0;
        bool bold = false;
        bool muted = false;
        double lineHeight = 0;  // the height it takes, at scale 1
    };

    double scale() const { return _scale; }

    void relayout()
    {
        _lines.clear();
        const auto add = [&](const QString& text, double points, bool bold, bool muted) {
            _lines.append({text, points, bold, muted, QFontMetricsF(face(points, bold), this).height()});
        };
        add(QStringLiteral("Now serving"), kLabelPoints, false, true);
        // Line height 1.0: the token's line is as tall as its type and no taller.
        _lines.append({_owner->servingText(), kTokenPoints, true, false, kTokenPoints * logicalDpiY() / 72.0});
        add(_owner->servingName(), kNamePoints, true, false);
        _nextTop = 0;
        for (const Line& l : _lines)
            _nextTop += l.lineHeight + kLineGap;
        _nextTop += kSectionGap;
        const QFontMetricsF label(face(kLabelPoints, false), this);
        _nextTop += label.height() + kLineGap;
        const QStringList next = _owner->nextTokens();
        const QFontMetricsF nextMetrics(face(next.isEmpty() ? kNobodyPoints : kNextPoints, !next.isEmpty()), this);
        double widest = 0;
        for (const Line& l : _lines)
            widest = std::max(widest, QFontMetricsF(face(l.points, l.bold), this).horizontalAdvance(l.text));
        double row = 0;
        if (next.isEmpty()) {
            row = nextMetrics.horizontalAdvance(QStringLiteral("Nobody is waiting"));
        } else {
            for (const QString& t : next)
                row += nextMetrics.horizontalAdvance(t);
            row += kNextGap * double(next.size() - 1);
        }
        widest = std::max(widest, row);
        const double height = _nextTop + nextMetrics.height();
        const double availableWidth = std::max(1.0, width() - 2 * kMargin);
        const double availableHeight = std::max(1.0, this->height() - 2 * kMargin);
        _scale = std::min({1.0, availableWidth / std::max(1.0, widest), availableHeight / std::max(1.0, height)});
        _naturalHeight = height;
        update();
    }

protected:
    void resizeEvent(QResizeEvent*) override { relayout(); }

    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        const ClinicalColors& colors = ClinicalColors::of(this);
        p.fillRect(rect(), colors.canvas);
        const double s = _scale;
        double y = (height() - _naturalHeight * s) / 2;
        for (const Line& line : _lines) {
            p.setFont(face(line.points * s, line.bold));
            p.setPen(line.muted ? colors.inkMuted : colors.ink);
            const QFontMetricsF m(p.font(), this);
            // The capitals (and digits) centred in the line's box.
            p.drawText(QPointF((width() - m.horizontalAdvance(line.text)) / 2, y + (line.lineHeight * s + m.capHeight()) / 2),
                       line.text);
            y += (line.lineHeight + kLineGap) * s;
        }
        y = (height() - _naturalHeight * s) / 2 + _nextTop * s;
        {
            p.setFont(face(kLabelPoints * s, false));
            p.setPen(colors.inkMuted);
            const QFontMetricsF m(p.font(), this);
            const QString label = QStringLiteral("Next");
            p.drawText(QPointF((width() - m.horizontalAdvance(label)) / 2, y - (m.height() + kLineGap * s) + m.ascent()), label);
        }
        const QStringList next = _owner->nextTokens();
        if (next.isEmpty()) {
            p.setFont(face(kNobodyPoints * s, false));
            p.setPen(colors.inkMuted);
            const QFontMetricsF m(p.font(), this);
            const QString text = QStringLiteral("Nobody is waiting");
            p.drawText(QPointF((width() - m.horizontalAdvance(text)) / 2, y + m.ascent()), text);
            return;
        }
        p.setFont(face(kNextPoints * s, true));
        p.setPen(colors.accentInk);
        const QFontMetricsF m(p.font(), this);
        double row = kNextGap * s * double(next.size() - 1);
        for (const QString& t : next)
            row += m.horizontalAdvance(t);
        double x = (width() - row) / 2;
        for (const QString& t : next) {
            p.drawText(QPointF(x, y + m.ascent()), t);
            x += m.horizontalAdvance(t) + kNextGap * s;
        }
    }

private:
    QueueDisplayScreen* _owner;
    QList<Line> _lines;
    double _nextTop = 0;
    double _naturalHeight = 0;
    double _scale = 1;
};

QueueDisplayScreen::QueueDisplayScreen(OpdQueueScreensEnvironment env, QWidget* parent) : QWidget(parent), _env(std::move(env))
{
    setObjectName(QStringLiteral("queue-display-screen"));
    _board = new Board(this);
    _board->setObjectName(QStringLiteral("queue-display-board"));
    _close = new ClinicalIconButton(ClinicalIcon::close, QStringLiteral("Close the display"), [this] { closeDisplay(); }, this);
    _close->setObjectName(QStringLiteral("close-display"));
    _close->raise();
    _board->setFocusPolicy(Qt::NoFocus);
    setFocusProxy(_close);

    reload();
    if (_env.bus)
        _subscription = _env.bus->on(QStringLiteral("appointment_updated"), [this](const JsonObject&) { reload(); }, this);
    _timer.setInterval(kReloadIntervalMs);
    connect(&_timer, &QTimer::timeout, this, [this] {
        ++_timerReloads;
        reload();
    });
    _timer.start();
    _board->relayout();
}

QueueDisplayScreen::~QueueDisplayScreen() { stop(); }

void QueueDisplayScreen::stop()
{
    _timer.stop();
    _subscription.cancel();
}

QueueDisplayScreen::Reading QueueDisplayScreen::Reading::of(QList<JsonObject> rows)
{
    Reading reading;
    for (QueueEntry& entry : OpdQueue::order(rows)) {
        if (entry.standing == QueueStanding::serving) {
            if (!reading.serving)
                reading.serving = std::move(entry);
        } else if ((entry.standing == QueueStanding::waiting || entry.standing == QueueStanding::skipped)
                   && reading.next.size() < OpdQueue::kUpNextLength) {
            reading.next.append(std::move(entry));
        }
    }
    reading.rows = std::move(rows);
    return reading;
}

QueueDisplayScreen::Reading QueueDisplayScreen::read(LocalDbService* db, const Clock& clock)
{
    if (!db || !db->database())
        throw StateError(QStringLiteral("The clinic database is not open."));
    return Reading::of(db->records().appointments().getAppointmentsForDate(ClinicDateTime::now(clock).toLocal()));
}

QString QueueDisplayScreen::servingText() const
{
    const auto& serving = _shownReading.serving;
    return serving ? QString::number(serving->tokenNumber) : QStringLiteral("\u2014");
}

QString QueueDisplayScreen::servingName() const
{
    const auto& serving = _shownReading.serving;
    return serving ? serving->patientName : QStringLiteral("Please wait");
}

QStringList QueueDisplayScreen::nextTokens() const
{
    QStringList tokens;
    for (const QueueEntry& e : _shownReading.next)
        tokens.append(QString::number(e.tokenNumber));
    return tokens;
}

double QueueDisplayScreen::tokenPoints() const { return kTokenPoints * _board->scale(); }

void QueueDisplayScreen::reload()
{
    const std::uint64_t number = ++_issued;
    LocalDbService* db = _env.db;
    auto clock = _env.clock;
    UiTask::run(
        this, [db, clock] { return read(db, clock ? *clock : Clock::system()); },
        [this, number](UiTask::Outcome<Reading> outcome) {
            if (!outcome.ok()) {
                // The rows shown stay; the next tick tries again.
                DebugLog::print(u"QueueDisplayScreen: ",
                                QStringLiteral("load failed (") + HalvyraError::typeNameOf(outcome.failure) + u')');
                return;
            }
            finishLoad(number, std::move(*outcome.value));
        });
}

void QueueDisplayScreen::finishLoad(std::uint64_t number, QList<JsonObject> rows)
{
    finishLoad(number, Reading::of(std::move(rows)));
}

void QueueDisplayScreen::finishLoad(std::uint64_t number, Reading reading)
{
    if (number <= _shown)
        return;  // a newer load has been shown already
    _shown = number;
    _shownReading = std::move(reading);
    _board->relayout();
    const QStringList next = nextTokens();
    setAccessibleName(QStringLiteral("Now serving ") + servingText() + QStringLiteral(", ") + servingName()
                      + QStringLiteral(". Next: ") + (next.isEmpty() ? QStringLiteral("Nobody is waiting") : next.join(QStringLiteral(", "))));
    Q_EMIT shown();
}

void QueueDisplayScreen::closeDisplay()
{
    if (ClinicalNavigator* nav = ClinicalNavigator::of(this)) {
        if (nav->canPop(ClinicalNavigator::routeOf(this)))
            nav->popRouteOf(this, std::nullopt);
        return;
    }
    stop();
    if (QWidget* w = window(); w && w != this)
        w->close();
    else
        close();
}

void QueueDisplayScreen::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        closeDisplay();
        return;
    }
    QWidget::keyPressEvent(event);
}

void QueueDisplayScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _board->setGeometry(rect());
    _close->move(16, 16);
}
