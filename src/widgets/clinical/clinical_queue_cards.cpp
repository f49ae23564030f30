/*
 * Builds the cards of two patient lists and the identity block they share. Each card constructor
 * turns its options into unparented widgets, stacks them in a body widget and hands that to the
 * card with setChild() as its last step, so the content is fixed once built. The identity block
 * has no layout: arrange() computes its geometry, both for measuring and for placing. Each action
 * is a visible control wrapped together with a label and a callback for accessibility, and the
 * labels and controls are kept in two lists of matching order.
 */
#include "widgets/clinical/clinical_queue_cards.h"

#include "runtime/text_utils.h"
#include "theme/app_theme.h"
#include "theme/app_typography.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_icon_button.h"
#include "widgets/clinical/clinical_script_text.h"
#include "widgets/clinical/clinical_semantic_action.h"
#include "widgets/clinical/clinical_sent_morph.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_wrap_layout.h"
#include "widgets/clinical/patient_avatar.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QPainterPath>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The follow-up strip's ground, read from the palette it is painted in: a colour fixed when the
// card was built (before it stood in the window's theme) kept the light ground in dark mode.
class FollowUpStrip : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const AppTheme& theme = AppTheme::of(this);
        QPainterPath shape;
        // The half-pixel inset keeps the one-pixel outline, which is centred on the path, inside
        // the widget instead of being cut off at its edge.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        p.fillPath(shape, theme.colors.surfaceSubtle);
        // The strip's edge stands out from the card as a control's outline does, in either palette.
        p.setPen(QPen(theme.controlBoundary, 1.0));
        p.drawPath(shape);
    }
};

constexpr int kGap = 12;

// Text of nothing but whitespace counts as absent, so an optional line made of spaces leaves no
// empty row.
bool blank(const QString& s) { return TextUtils::trim(s).isEmpty(); }

// Takes a function from theme to style rather than a finished style, so the text is not tied to
// the theme in force when the card is built. The result has no parent until a layout adopts it.
ClinicalScriptText* scriptLine(const QString& text, ClinicalTextRole role, ClinicalScriptText::StyleResolver style)
{
    auto* t = new ClinicalScriptText(text, role);
    t->setBaseStyle(std::move(style));
    return t;
}

// Stacks the lines in a new box, which becomes their parent when its layout takes them in. The box
// itself is still unparented and belongs to whoever places it.
QWidget* linesOf(const QList<QWidget*>& lines)
{
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    for (QWidget* l : lines)
        col->addWidget(l);
    return box;
}

} // namespace

ClinicalQueueIdentity::ClinicalQueueIdentity(PatientAvatar*, QWidget* avatarHost, QWidget* lines, ClinicalStatusChip* chip, int breakpoint,
                                             QWidget* parent)
    : QWidget(parent), _avatarHost(avatarHost), _lines(lines), _chip(chip), _breakpoint(breakpoint)
{
    // Reparenting makes the block the owner of all three parts, so none of them may be null. With
    // no layout installed, they are placed only by arrange().
    _avatarHost->setParent(this);
    _lines->setParent(this);
    _chip->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The height depends on the width, through wrapped lines and the chip moving below, so a
    // parent layout must ask heightForWidth().
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int ClinicalQueueIdentity::arrange(int width, bool apply)
{
    const bool beside = width >= _breakpoint;
    const QSize avatar = _avatarHost->sizeHint();
    const QSize chip = _chip->sizeHint();
    const int linesLeft = avatar.width() + kGap;
    // Clamped at zero, since a width smaller than the avatar and chip together would otherwise
    // come out negative.
    const int linesWidth = std::max(0, width - linesLeft - (beside ? chip.width() + kGap : 0));
    const int linesHeight = _lines->hasHeightForWidth() ? _lines->heightForWidth(linesWidth) : _lines->sizeHint().height();
    const int identityHeight = std::max(avatar.height(), linesHeight);
    const int height = beside ? std::max(identityHeight, chip.height()) : identityHeight + kGap + chip.height();
    // Layouts ask for heights at widths that may never be shown, so a measuring pass must leave
    // the children and _beside alone.
    if (apply) {
        _beside = beside;
        _avatarHost->setGeometry(0, 0, avatar.width(), avatar.height());
        _lines->setGeometry(linesLeft, 0, linesWidth, linesHeight);
        if (beside)
            _chip->setGeometry(width - chip.width(), 0, chip.width(), chip.height());
        else
            _chip->setGeometry(0, identityHeight + kGap, std::min(chip.width(), width), chip.height());
    }
    return height;
}

// The cast gets a const method to the shared code; with apply false, arrange() writes no member.
int ClinicalQueueIdentity::heightForWidth(int width) const { return const_cast<ClinicalQueueIdentity*>(this)->arrange(width, false); }
// Measured at 560, which is above the breakpoints of 520 and 500 the two cards use, so the
// preferred size has the chip beside the lines.
QSize ClinicalQueueIdentity::sizeHint() const { return QSize(560, heightForWidth(560)); }
// Leaves at least 48 pixels for the lines next to the avatar and its gap.
QSize ClinicalQueueIdentity::minimumSizeHint() const { return QSize(_avatarHost->sizeHint().width() + kGap + 48, 48); }

void ClinicalQueueIdentity::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    arrange(width(), true);
}

ClinicalAppointmentQueueCard::ClinicalAppointmentQueueCard(Options options, QWidget* parent)
    : ClinicalCard(nullptr, parent), _options(std::move(options)), _identity(nullptr)
{
    setPadding(QMargins(16, 16, 16, 16));
    // Refers to the stored member, because the parameter has been moved from. heroTag() reads the
    // same member, so it can already be called below.
    const Options& o = _options;
    auto* avatar = new PatientAvatar({o.patientId, o.patientName, QString(), 24, QByteArray(), false});
    if (o.heroAvatar)
        avatar->setProperty("heroTag", heroTag());
    auto* avatarHost = new QWidget();
    auto* hostLayout = new QHBoxLayout(avatarHost);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    hostLayout->addWidget(avatar);
    // A neutral status gets no glow at all; any other tone lights the avatar in its own colour.
    _halo = o.statusTone != ClinicalStatusTone::neutral;
    if (_halo) {
        auto* glow = new QGraphicsDropShadowEffect(avatarHost);
        const ClinicalStatusTone tone = o.statusTone;
        const auto recolour = [glow, avatarHost, tone] {
            glow->setColor(ClinicalColors::withOpacity(ClinicalToneColors::of(tone, ClinicalColors::of(avatarHost)).glow, 0.15));
        };
        recolour();
        glow->setBlurRadius(24 + 6);
        // Without an offset the blurred shadow spreads evenly around the avatar; Qt's default
        // would push it down and to the right.
        glow->setOffset(0, 0);
        avatarHost->setGraphicsEffect(glow);
    }
    QList<QWidget*> lines;
    lines << scriptLine(o.patientName, ClinicalTextRole::heading, [](const AppTheme& t) { return t.textTheme.titleMedium; });
    lines << scriptLine(o.scheduleLine, ClinicalTextRole::metadata,
                        [](const AppTheme& t) { return AppTypography::caption().withColor(t.colors.inkMuted).withWeight(600); });
    if (!blank(o.contactLine))
        lines << scriptLine(o.contactLine, ClinicalTextRole::metadata,
                            [](const AppTheme& t) { return AppTypography::caption().withColor(t.colors.inkSubtle); });
    // The identity block takes over the avatar's host, the lines and the chip. The chip stands
    // beside the lines from a width of 520.
    _identity = new ClinicalQueueIdentity(avatar, avatarHost, linesOf(lines), new ClinicalStatusChip(o.statusLabel, o.statusTone), 520);

    auto* body = new QWidget();
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    // Spacing is zero and the gaps are added by hand with each section, so a left-out follow-up or
    // note leaves no gap behind.
    col->setSpacing(0);
    col->addWidget(_identity);
    if (!blank(o.followUpLine)) {
        col->addSpacing(16);
        auto* box = new FollowUpStrip();
        box->setObjectName(QStringLiteral("queue-follow-up"));
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(8);
        row->addWidget(new ClinicalIconView(ClinicalIcon::eventRepeat, 18, [](const ClinicalColors& c) { return c.accentInk; }));
        row->addWidget(scriptLine(o.followUpLine, ClinicalTextRole::body,
                                  [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted).withWeight(600); }),
                       1);
        col->addWidget(box);
    }
    if (!blank(o.notes)) {
        col->addSpacing(12);
        col->addWidget(scriptLine(o.notes, ClinicalTextRole::body, [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted); }));
    }
    col->addSpacing(16);
    // The one place that fills both lists, so a label and its control always share an index.
    // Appending to only one of them would shift every later pair.
    const auto add = [this](QWidget* control, const QString& label, std::function<void()> action) {
        _actionLabels << label;
        _controls << new ClinicalSemanticAction(label, control, std::move(action));
    };
    // An action without a callback is not built at all, so the host chooses the buttons by the
    // callbacks it sets.
    if (o.onSend) {
        const QString label = o.sendLabel.isEmpty() ? QStringLiteral("Send message") : o.sendLabel;
        // The semantic label falls back to the visible one, then to a fixed word. With only a send
        // label of "Resend" both read "Resend"; with neither set the button reads "Send message"
        // and its semantic label is "Send".
        const QString semantic = !o.sendSemanticLabel.isEmpty() ? o.sendSemanticLabel : (!o.sendLabel.isEmpty() ? o.sendLabel : QStringLiteral("Send"));
        auto* morph = new ClinicalSentMorph(label, o.onSend, ClinicalIcon::send);
        // Goes through the control's own fire() instead of calling onSend directly, as the other
        // actions do with their callbacks.
        add(morph, semantic, [morph] { morph->fire(); });
    }
    if (o.onCopy) {
        auto* copy = new ClinicalButton(QStringLiteral("Copy message"), ClinicalButtonVariant::secondary, o.onCopy);
        copy->setIcon(ClinicalIcon::copy);
        add(copy, o.copySemanticLabel.isEmpty() ? QStringLiteral("Copy message") : o.copySemanticLabel, o.onCopy);
    }
    auto* open = new ClinicalButton(QStringLiteral("Open patient"), ClinicalButtonVariant::quiet, o.onOpenPatient);
    open->setIcon(ClinicalIcon::openInNew);
    // Opening the patient is offered unconditionally and its semantic label has no fallback, so
    // the host has to supply both the callback and the label.
    add(open, o.openSemanticLabel, o.onOpenPatient);
    if (o.onVisitNote) {
        auto* note = new ClinicalButton(o.noteLabel.isEmpty() ? QStringLiteral("Visit note") : o.noteLabel, ClinicalButtonVariant::secondary, o.onVisitNote);
        note->setIcon(ClinicalIcon::editNote);
        add(note, o.noteSemanticLabel.isEmpty() ? QStringLiteral("Visit note") : o.noteSemanticLabel, o.onVisitNote);
    }
    if (o.onRecordOutcome) {
        auto* outcome = new ClinicalButton(QStringLiteral("Record outcome"), ClinicalButtonVariant::quiet, o.onRecordOutcome);
        outcome->setIcon(ClinicalIcon::taskAlt);
        add(outcome, o.outcomeSemanticLabel.isEmpty() ? QStringLiteral("Record outcome") : o.outcomeSemanticLabel, o.onRecordOutcome);
    }
    col->addWidget(ClinicalWrapLayout::hostOf(_controls));
    setChild(body);
}

// Depends on the patient id alone, so any avatar tagged through heroTagFor() with the same id gets
// an equal tag.
QString ClinicalAppointmentQueueCard::heroTag() const { return PatientAvatar::heroTagFor(_options.patientId); }

QString ClinicalPatientQueueCard::attemptText(int attemptCount)
{
    // Zero and negative counts both mean that nothing has been sent yet as far as the chip tells.
    if (attemptCount <= 0)
        return QStringLiteral("Message ready");
    return QString::number(attemptCount) + (attemptCount == 1 ? QStringLiteral(" attempt") : QStringLiteral(" attempts")) +
           QStringLiteral(" recorded");
}

// Splits at the same point as attemptText(), so "Message ready" goes with info and any recorded
// attempt with success.
ClinicalStatusTone ClinicalPatientQueueCard::attemptTone(int attemptCount)
{
    return attemptCount > 0 ? ClinicalStatusTone::success : ClinicalStatusTone::info;
}

// The options are not kept: texts and callbacks are copied into the widgets, so later changes to
// the caller's struct do not reach the card.
ClinicalPatientQueueCard::ClinicalPatientQueueCard(Options o, QWidget* parent) : ClinicalCard(nullptr, parent), _identity(nullptr), _send(nullptr)
{
    setPadding(QMargins(16, 16, 16, 16));
    auto* avatar = new PatientAvatar({o.patientId, o.patientName, o.profilePhotoPath, 24, QByteArray(), false});
    auto* avatarHost = new QWidget();
    auto* hostLayout = new QHBoxLayout(avatarHost);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    hostLayout->addWidget(avatar);
    QList<QWidget*> lines;
    lines << scriptLine(o.patientName, ClinicalTextRole::heading, [](const AppTheme& t) { return t.textTheme.titleMedium; });
    lines << scriptLine(o.detailLine, ClinicalTextRole::metadata, [](const AppTheme& t) { return AppTypography::caption().withColor(t.colors.inkMuted); });
    if (!blank(o.contactLine))
        lines << scriptLine(o.contactLine, ClinicalTextRole::metadata,
                            [](const AppTheme& t) { return AppTypography::caption().withColor(t.colors.inkSubtle); });
    _identity = new ClinicalQueueIdentity(avatar, avatarHost, linesOf(lines),
                                          new ClinicalStatusChip(attemptText(o.attemptCount), attemptTone(o.attemptCount)), 500);
    auto* body = new QWidget();
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(16);
    col->addWidget(_identity);
    // While a send is running, the button and its semantic action both get an empty function in
    // place of onSend, so neither route can start a second one.
    const std::function<void()> send = o.sending ? std::function<void()>() : o.onSend;
    _send = new ClinicalButton(o.sendLabel, ClinicalButtonVariant::primary, send);
    _send->setIcon(ClinicalIcon::send);
    // The busy text equals the normal one, so the wording stays the same when the button turns
    // busy.
    _send->setBusyLabel(o.sendLabel);
    _send->setBusy(o.sending);
    auto* copy = new ClinicalButton(QStringLiteral("Copy message"), ClinicalButtonVariant::secondary, o.onCopy);
    copy->setIcon(ClinicalIcon::copy);
    auto* open = new ClinicalButton(QStringLiteral("Open patient"), ClinicalButtonVariant::quiet, o.onOpenPatient);
    open->setIcon(ClinicalIcon::openInNew);
    auto* dismiss = new ClinicalIconButton(ClinicalIcon::close, QStringLiteral("Dismiss"), o.onDismiss);
    dismiss->setColorRole([](const ClinicalColors& c) { return c.inkMuted; });
    // The icon button only says "Dismiss"; adding the patient's name tells the cards of a queue
    // apart when their labels are read out.
    const QString dismissLabel = QStringLiteral("Dismiss ") + o.patientName;
    // The labels here and the controls below are written out separately and must keep the same
    // order: send, copy, open, dismiss.
    _actionLabels = {o.sendSemanticLabel, o.copySemanticLabel, o.openSemanticLabel, dismissLabel};
    _controls = {new ClinicalSemanticAction(o.sendSemanticLabel, _send, send), new ClinicalSemanticAction(o.copySemanticLabel, copy, o.onCopy),
                 new ClinicalSemanticAction(o.openSemanticLabel, open, o.onOpenPatient),
                 new ClinicalSemanticAction(dismissLabel, dismiss, o.onDismiss)};
    col->addWidget(ClinicalWrapLayout::hostOf(_controls));
    setChild(body);
}
