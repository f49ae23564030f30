#include "screens/directory/patient_directory_card.h"

#include "theme/app_theme.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_script_text.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_layout.h"
#include "widgets/clinical/patient_avatar.h"

#include <QEvent>
#include <QHash>
#include <QPainter>
#include <QPixmapCache>
#include <QPaintEvent>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// The card's inner measures: its padding, the row of avatar, texts and chevron, the column of
// title, number line and chips, and each chip's padding, icon and gap (as the design system's
// card, boxes, wrap of chips and status chip have them).
constexpr int kPadding = 16;
constexpr int kLineSpacing = 16;
constexpr int kTextSpacing = 4;
constexpr int kChipSpacing = 8;
constexpr int kChevron = 24;
constexpr int kChipPadX = 12;
constexpr int kChipPadY = 4;
constexpr int kChipIcon = 16;
constexpr int kChipGap = 8;
constexpr int kChipMinHeight = 32;
constexpr int kMinimumHeight = 48;

constexpr ClinicalStatusTone kChipTone = ClinicalStatusTone::neutral;

// The rows a card's content takes (the avatar, the column of texts, the chevron) and the card's
// height around them.
int contentHeightOf(int textsHeight, bool chevron)
{
    return std::max({2 * PatientDirectoryCard::avatarRadius, textsHeight, chevron ? kChevron : 0});
}
int cardHeightOf(int contentHeight) { return std::max(kMinimumHeight, kPadding + contentHeight + kPadding); }

}  // namespace

// A text as a label of the design system lays it out and draws it.
struct PatientDirectoryCard::Text {
    std::unique_ptr<ClinicalTextLayout> layout;
    // A text on one line that never wraps (a chip's label) is drawn as laid out on its own,
    // clipped to its place: laying it out again at that width would give the same line.
    bool oneLine = false;

    int heightForWidth(int width) const { return int(std::ceil(layout->measure(std::max(1, width)).height())); }
    QSize sizeHint() const
    {
        const double natural = layout->naturalWidth();
        const QSizeF size = layout->measure(natural > 0 ? natural + 1 : 0);
        return QSize(int(std::ceil(natural)), int(std::ceil(size.height())));
    }
    void draw(QPainter& p, const QRect& rect) const
    {
        layout->layout(oneLine && layout->unboundedAtLeft() ? 0 : std::max(1, rect.width()));
        p.save();
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setClipRect(rect, Qt::IntersectClip);
        layout->draw(&p, QPointF(rect.topLeft()));
        p.restore();
    }
};

struct PatientDirectoryCard::Chip {
    QString label;
    // The gender's and the city's chips: their labels come from short lists and repeat from
    // row to row, so their sizes are measured once per label and look, and each is drawn
    // whole, label and all, from one picture (the phone's chip is the patient's own).
    bool repeats = false;
    Text text;        // laid out when it is drawn by hand (a repeating label's may never be)
    QSize textSize;   // the label's own size
    QSize hint;       // the chip's own size as laid out alone
};

namespace {

// The sizes of the repeating chips' labels, by label, style and look (the font as made under
// the application's font, the colour, the width class and the locale).
struct LabelSize {
    TextStyle style;
    QString look;
    QSize size;
};

QHash<QString, std::vector<LabelSize>>& labelSizes()
{
    thread_local QHash<QString, std::vector<LabelSize>> sizes;
    return sizes;
}

std::optional<QSize> knownLabelSize(const QString& label, const TextStyle& style, const QString& look)
{
    const auto found = labelSizes().constFind(label);
    if (found == labelSizes().cend())
        return std::nullopt;
    for (const LabelSize& known : *found)
        if (known.look == look && known.style == style)
            return known.size;
    return std::nullopt;
}

void rememberLabelSize(const QString& label, const TextStyle& style, const QString& look, QSize size)
{
    auto& sizes = labelSizes();
    // Kept for a few hundred labels: a clinic's genders and cities are far fewer.
    if (sizes.size() >= 512)
        sizes.clear();
    sizes[label].push_back(LabelSize{style, look, size});
}

}  // namespace

PatientDirectoryCard::PatientDirectoryCard(QWidget* parent) : ClinicalCard(SelfLaidOut{}, parent)
{
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

PatientDirectoryCard::~PatientDirectoryCard() = default;

void PatientDirectoryCard::setRow(const Row& row)
{
    // The avatar looks for the photo when it is given a patient: only another patient (or
    // another photo) has it look again.
    const QString avatarFor = row.number + u'\n' + row.name + u'\n' + row.photo;
    if (!_avatar || _avatarFor != avatarFor) {
        PatientAvatar::Options options;
        options.patientNumber = row.number;
        options.patientName = row.name;
        options.profilePhotoPath = row.photo;
        options.radius = avatarRadius;
        if (_avatar) {
            _avatar->setOptions(options);
        } else {
            _avatar = new PatientAvatar(options, this);
            _avatar->setGeometry(kPadding, kPadding, 2 * avatarRadius, 2 * avatarRadius);
            _avatar->show();
        }
        _avatarFor = avatarFor;
    }
    const bool same = row.name == _row.name && row.number == _row.number && row.phone == _row.phone
                      && row.gender == _row.gender && row.city == _row.city;
    _row = row;
    if (same)
        return;
    invalidateTexts();
    updateGeometry();
    update();
}

QString PatientDirectoryCard::numberLine() const
{
    return _row.number.isEmpty() ? QStringLiteral("Patient ID unavailable") : QStringLiteral("Patient ID ") + _row.number;
}

QStringList PatientDirectoryCard::chipLabels() const
{
    QStringList out{_row.phone};
    if (!_row.gender.isEmpty())
        out << _row.gender;
    if (!_row.city.isEmpty())
        out << _row.city;
    return out;
}

void PatientDirectoryCard::invalidateTexts()
{
    _textsReady = false;
    _placement = Placement{};
    _hintPlacement = Placement{};
    _hintWidth = -1;
}

void PatientDirectoryCard::ensureTexts() const
{
    const AppTheme& theme = AppTheme::of(this);
    const QWidget* w = window();
    const bool compact = w && (w->isVisible() || w->testAttribute(Qt::WA_Resized)) && w->width() < 600;
    const QLocale where = locale();
    // Laid out again under another theme, a changed theme, a window crossing the compact width
    // or another locale (the chips' Devanagari runs depend on the last two).
    if (_textsReady && _theme == &theme && _themeGeneration == AppThemeScope::generation() && _compact == compact
        && _locale == where)
        return;
    _theme = &theme;
    _themeGeneration = AppThemeScope::generation();
    _compact = compact;
    _locale = where;
    _placement = Placement{};
    _hintPlacement = Placement{};
    _hintWidth = -1;
    const auto plain = [](const QString& text, const TextStyle& style) {
        auto t = std::make_unique<Text>();
        QList<TextSpan> spans;
        if (!text.isEmpty())
            spans.append(TextSpan{text, style});
        t->layout = std::make_unique<ClinicalTextLayout>(style, spans, Qt::AlignLeft, std::nullopt,
                                                         ClinicalTextLayout::Overflow::clip, true);
        return t;
    };
    _name = plain(_row.name, theme.textTheme.labelLarge.withColor(theme.colors.ink));
    _number = plain(numberLine(), theme.textTheme.bodyMedium.withColor(theme.colors.inkMuted));
    const TextStyle chipStyle = theme.textTheme.labelMedium.withColor(ClinicalToneColors::of(kChipTone, theme.colors).ink);
    _chipStyle = chipStyle;
    // Every card of a list has the same look: it is written out once (a font's key is long to
    // make) and made again when the font, colour, width class or locale differ.
    struct KeptLook {
        QFont font;
        QRgb colour = 0;
        bool compact = false;
        QLocale locale;
        QString look;
    };
    thread_local std::optional<KeptLook> keptLook;
    const QFont chipFont = chipStyle.font();
    const QRgb chipColour = chipStyle.color.value_or(QColor()).rgba();
    if (!keptLook || !(keptLook->font == chipFont) || keptLook->colour != chipColour || keptLook->compact != compact
        || keptLook->locale != where)
        keptLook = KeptLook{chipFont, chipColour, compact, where,
                            u'|' + chipFont.key() + u'/' + QString::number(chipColour, 16) + u'/' + (compact ? u'c' : u'w')
                                + where.bcp47Name() + u'|'};
    _chipLabelLook = keptLook->look;
    _chips.clear();
    const QStringList labels = chipLabels();
    for (qsizetype i = 0; i < labels.size(); ++i) {
        Chip chip;
        chip.label = labels[i];
        chip.repeats = i > 0;
        chip.text.oneLine = true;
        const std::optional<QSize> known =
            chip.repeats ? knownLabelSize(chip.label, chipStyle, _chipLabelLook) : std::nullopt;
        if (known) {
            chip.textSize = *known;
        } else {
            ensureChipText(chip);
            chip.textSize = chip.text.sizeHint();
            if (chip.repeats)
                rememberLabelSize(chip.label, chipStyle, _chipLabelLook, chip.textSize);
        }
        const QSize text = chip.textSize;
        chip.hint = QSize(kChipPadX + kChipIcon + kChipGap + text.width() + kChipPadX,
                          std::max(kChipMinHeight, kChipPadY + std::max(kChipIcon, text.height()) + kChipPadY));
        _chips.push_back(std::move(chip));
    }
    _textsReady = true;
}

void PatientDirectoryCard::ensureChipText(Chip& chip) const
{
    if (chip.text.layout)
        return;
    chip.text.layout = std::make_unique<ClinicalTextLayout>(
        _chipStyle, ClinicalScriptText::spansFor(_chipStyle, _compact, _locale, ClinicalTextRole::status, chip.label),
        Qt::AlignLeft, 1, ClinicalTextLayout::Overflow::clip, false);
}

const PatientDirectoryCard::Placement& PatientDirectoryCard::placementFor(int width) const
{
    ensureTexts();
    // The width the card has, and the one its size hint asks about, are each kept.
    for (Placement* kept : {&_placement, &_hintPlacement})
        if (kept->width == width)
            return *kept;
    Placement& p = width == _hintWidth ? _hintPlacement : _placement;
    p = Placement{};
    p.width = width;
    const int inner = std::max(0, width - 2 * kPadding);
    const int avatarSide = 2 * avatarRadius;
    const int textsWidth = std::max(0, inner - avatarSide - kLineSpacing - (showsChevron() ? kLineSpacing + kChevron : 0));
    const int textsX = kPadding + avatarSide + kLineSpacing;

    // The chips wrap within the texts' width, each at most that wide, centred in its run.
    const int room = std::max(1, textsWidth);
    struct Run {
        int first = 0;
        int count = 0;
        int height = 0;
    };
    std::vector<Run> runs;
    std::vector<QSize> sizes;
    int runWidth = 0;
    for (size_t i = 0; i < _chips.size(); ++i) {
        const QSize s(std::min(_chips[i].hint.width(), room), _chips[i].hint.height());
        sizes.push_back(s);
        if (runs.empty() || (runs.back().count > 0 && runWidth + kChipSpacing + s.width() > room)) {
            runs.push_back(Run{int(i), 0, 0});
            runWidth = 0;
        }
        Run& run = runs.back();
        runWidth = run.count == 0 ? s.width() : runWidth + kChipSpacing + s.width();
        ++run.count;
        run.height = std::max(run.height, s.height());
    }
    int chipsHeight = 0;
    for (size_t r = 0; r < runs.size(); ++r)
        chipsHeight += runs[r].height + (r + 1 < runs.size() ? kChipSpacing : 0);

    const int nameHeight = _name->heightForWidth(textsWidth);
    const int numberHeight = _number->heightForWidth(textsWidth);
    const int textsHeight = nameHeight + kTextSpacing + numberHeight + kTextSpacing + chipsHeight;
    const int contentHeight = contentHeightOf(textsHeight, showsChevron());
    p.height = cardHeightOf(contentHeight);

    p.name = QRect(textsX, kPadding, textsWidth, nameHeight);
    p.number = QRect(textsX, p.name.bottom() + 1 + kTextSpacing, textsWidth, numberHeight);
    p.chipArea = QRect(textsX, p.number.bottom() + 1 + kTextSpacing, textsWidth, chipsHeight);
    int y = p.chipArea.top();
    for (const Run& run : runs) {
        int x = textsX;
        for (int i = run.first; i < run.first + run.count; ++i) {
            p.chips.push_back(QRect(QPoint(x, y + (run.height - sizes[size_t(i)].height()) / 2), sizes[size_t(i)]));
            x += sizes[size_t(i)].width() + kChipSpacing;
        }
        y += run.height + kChipSpacing;
    }
    if (showsChevron())
        p.chevron = QRect(kPadding + inner - kChevron, kPadding + (contentHeight - kChevron) / 2, kChevron, kChevron);
    return p;
}

int PatientDirectoryCard::shortestHeight(const QWidget* within)
{
    const AppTheme& theme = AppTheme::of(within);
    struct Kept {
        const AppTheme* theme = nullptr;
        quint64 generation = 0;
        int height = 0;
    };
    thread_local Kept kept;
    if (kept.theme == &theme && kept.generation == AppThemeScope::generation() && kept.height > 0)
        return kept.height;
    // One line of a letter without ink above or below its line box is that box.
    const auto lineOf = [](const TextStyle& style) {
        ClinicalTextLayout line(style, {TextSpan{QStringLiteral("A"), style}}, Qt::AlignLeft, 1,
                                ClinicalTextLayout::Overflow::clip, false);
        return int(std::ceil(line.measure(0).height()));
    };
    const int texts = lineOf(theme.textTheme.labelLarge) + kTextSpacing + lineOf(theme.textTheme.bodyMedium) + kTextSpacing
                      + kChipMinHeight;
    kept = Kept{&theme, AppThemeScope::generation(), cardHeightOf(contentHeightOf(texts, false))};
    return kept.height;
}

QSize PatientDirectoryCard::sizeHint() const
{
    ensureTexts();
    int textsWidth = _name->sizeHint().width();
    textsWidth = std::max(textsWidth, _number->sizeHint().width());
    int chips = 0;
    for (size_t i = 0; i < _chips.size(); ++i)
        chips += (i ? kChipSpacing : 0) + _chips[i].hint.width();
    textsWidth = std::max(textsWidth, chips);
    const int width = 2 * kPadding + 2 * avatarRadius + kLineSpacing + textsWidth + (showsChevron() ? kLineSpacing + kChevron : 0);
    _hintWidth = width;
    return QSize(width, heightForWidth(width));
}

QSize PatientDirectoryCard::minimumSizeHint() const
{
    return QSize(0, kMinimumHeight);
}

int PatientDirectoryCard::heightForWidth(int width) const
{
    return placementFor(width).height;
}

void PatientDirectoryCard::changeEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::FontChange:
    case QEvent::LocaleChange:
    case QEvent::ParentChange:
        invalidateTexts();
        updateGeometry();
        update();
        break;
    default:
        break;
    }
    ClinicalCard::changeEvent(event);
}

QMargins PatientDirectoryCard::chipGlowMargins()
{
    // Where a chip's glow reaches past it: its blur all round, moved by its offset.
    const QPointF offset = ClinicalStatusChip::glowOffset;
    const double blur = ClinicalStatusChip::glowBlur;
    const auto out = [](double v) { return int(std::ceil(std::max(0.0, v))); };
    return QMargins(out(blur - offset.x()), out(blur - offset.y()), out(blur + offset.x()), out(blur + offset.y()));
}

void PatientDirectoryCard::paintChipFrame(QPainter& p, const QRect& chip, const ClinicalToneColors& tone,
                                          const ClinicalCachedShadowEffect::Ground& ground)
{
    p.save();
    p.translate(chip.topLeft());
    const QRectF local(QPointF(0, 0), QSizeF(chip.size()));
    if (!ClinicalCachedShadowEffect::paintGround(&p, ground, local, ClinicalStatusChip::glowOffset,
                                                 ClinicalStatusChip::glowBlur))
        ground.paint(p, local);
    p.restore();
    const QRect inside = chip.adjusted(kChipPadX, kChipPadY, -kChipPadX, -kChipPadY);
    const QRect icon(inside.left(), inside.top() + (inside.height() - kChipIcon) / 2, kChipIcon, kChipIcon);
    p.save();
    p.setClipRect(chip & icon, Qt::IntersectClip);
    ClinicalIcons::paint(&p, QRectF(icon), tone.icon, kChipIcon, tone.ink);
    p.restore();
}

void PatientDirectoryCard::paintChipLabel(QPainter& p, size_t i, const QRect& chip) const
{
    const QRect inside = chip.adjusted(kChipPadX, kChipPadY, -kChipPadX, -kChipPadY);
    const int textHeight = std::min(inside.height(), _chips[i].textSize.height());
    const QRect label(inside.left() + kChipIcon + kChipGap, inside.top() + (inside.height() - textHeight) / 2,
                      std::max(0, inside.width() - kChipIcon - kChipGap), textHeight);
    ensureChipText(_chips[i]);
    p.save();
    p.setClipRect(chip, Qt::IntersectClip);
    _chips[i].text.draw(p, label);
    p.restore();
}

void PatientDirectoryCard::paintEvent(QPaintEvent* event)
{
    ClinicalCard::paintEvent(event);
    const Placement& at = placementFor(width());
    const QRect dirty = event->rect();
    const ClinicalColors colors = ClinicalColors::of(this);
    QPainter p(this);
    if (dirty.intersects(at.name))
        _name->draw(p, at.name);
    if (dirty.intersects(at.number))
        _number->draw(p, at.number);
    // Each chip: its glow, pill and icon from the picture every chip of its size and look
    // shares, then its label; the glows stay within the chips' place, as a chip's would within
    // its parent.
    if (dirty.intersects(at.chipArea) && !at.chipArea.isEmpty()) {
        const ClinicalToneColors tone = ClinicalToneColors::of(kChipTone, colors);
        const ClinicalCachedShadowEffect::Ground ground = ClinicalStatusChip::groundOf(kChipTone, colors);
        const double dpr = devicePixelRatioF();
        // Whole device pixels only, so that the copy lands where the strokes would.
        const bool kept = dpr == std::floor(dpr);
        for (size_t i = 0; i < _chips.size() && i < at.chips.size(); ++i) {
            const QRect chip = at.chips[i];
            p.save();
            p.setClipRect(at.chipArea);
            if (kept) {
                // The glow, pill and icon of a chip depend on its size and look alone: chips of
                // one size share one picture, and the label is drawn over it; a repeating
                // label is in its chip's picture.
                const bool whole = _chips[i].repeats;
                QString key = QStringLiteral("directory-chip-frame:") + QString::number(chip.width()) + u'x'
                              + QString::number(chip.height()) + u'@' + QString::number(int(dpr)) + u'|'
                              + QString::number(tone.ink.rgba(), 16) + u'/' + QString::number(int(tone.icon)) + u'|'
                              + ground.key + u'/' + QString::number(ground.shadow.rgba(), 16);
                if (whole)
                    key += _chipLabelLook + _chips[i].label;
                QPixmap picture;
                if (!QPixmapCache::find(key, &picture)) {
                    const QRect bounds = QRect(QPoint(0, 0), chip.size()).marginsAdded(chipGlowMargins());
                    picture = QPixmap(bounds.size() * int(dpr));
                    picture.setDevicePixelRatio(dpr);
                    picture.fill(Qt::transparent);
                    QPainter q(&picture);
                    q.translate(-bounds.topLeft());
                    paintChipFrame(q, QRect(QPoint(0, 0), chip.size()), tone, ground);
                    if (whole)
                        paintChipLabel(q, i, QRect(QPoint(0, 0), chip.size()));
                    q.end();
                    QPixmapCache::insert(key, picture);
                }
                p.drawPixmap(chip.topLeft() - QPoint(chipGlowMargins().left(), chipGlowMargins().top()), picture);
                if (whole) {
                    p.restore();
                    continue;
                }
            } else {
                paintChipFrame(p, chip, tone, ground);
            }
            paintChipLabel(p, i, chip);
            p.restore();
        }
    }
    if (showsChevron() && dirty.intersects(at.chevron)) {
        // The chevron is one picture for every card of a look.
        const double dpr = devicePixelRatioF();
        if (dpr == std::floor(dpr)) {
            const QString key = QStringLiteral("directory-chevron:") + QString::number(colors.inkMuted.rgba(), 16) + u'@'
                                + QString::number(int(dpr));
            QPixmap picture;
            if (!QPixmapCache::find(key, &picture)) {
                picture = QPixmap(at.chevron.size() * int(dpr));
                picture.setDevicePixelRatio(dpr);
                picture.fill(Qt::transparent);
                QPainter q(&picture);
                ClinicalIcons::paint(&q, QRectF(QPointF(0, 0), QSizeF(at.chevron.size())), ClinicalIcon::chevronRight,
                                     kChevron, colors.inkMuted);
                q.end();
                QPixmapCache::insert(key, picture);
            }
            p.drawPixmap(at.chevron.topLeft(), picture);
        } else {
            p.save();
            p.setClipRect(at.chevron);
            ClinicalIcons::paint(&p, QRectF(at.chevron), ClinicalIcon::chevronRight, kChevron, colors.inkMuted);
            p.restore();
        }
    }
}
