/*
 * Draws icons as glyphs of an icon font. ClinicalIcons::paint turns the icon into a code point and
 * draws it with a font kept per thread; the plain view and the round badge both paint through it.
 * The widgets look up their colours at each paint instead of storing them, so a repaint is enough
 * to pick up a new palette.
 */
#include "widgets/clinical/clinical_icon.h"

#include "theme/app_fonts.h"
#include "theme/clinical_colors.h"
#include "widgets/clinical/clinical_centred_text.h"

#include <QFont>
#include <QPainter>

#include <vector>

#include <cmath>

// Each code must name a glyph of the font that AppFonts::iconFamily returns and fit in one 16-bit
// unit, as paint builds a single QChar from it. An enumerator without a case here would yield 0.
char16_t ClinicalIcons::codePoint(ClinicalIcon icon)
{
    switch (icon) {
    case ClinicalIcon::none: return 0;
    case ClinicalIcon::infoOutline: return 0xe88f;
    case ClinicalIcon::checkCircleOutline: return 0xe92d;
    case ClinicalIcon::warningAmber: return 0xf083;
    case ClinicalIcon::errorOutline: return 0xe001;
    case ClinicalIcon::circleOutline: return 0xe836;
    case ClinicalIcon::eventRepeat: return 0xeb7b;
    case ClinicalIcon::hourglass: return 0xe88b;
    case ClinicalIcon::inboxOutline: return 0xe156;
    case ClinicalIcon::searchOff: return 0xea76;
    case ClinicalIcon::refresh: return 0xe5d5;
    case ClinicalIcon::arrowBack: return 0xe5c4;
    case ClinicalIcon::close: return 0xe5cd;
    case ClinicalIcon::calendarToday: return 0xe935;
    case ClinicalIcon::calendarMonth: return 0xebcc;
    case ClinicalIcon::expandMore: return 0xe5cf;
    case ClinicalIcon::chevronRight: return 0xe5cc;
    case ClinicalIcon::search: return 0xe8b6;
    case ClinicalIcon::phone: return 0xe0cd;
    case ClinicalIcon::editNote: return 0xe745;
    case ClinicalIcon::helpOutline: return 0xe8fd;
    case ClinicalIcon::restart: return 0xf053;
    case ClinicalIcon::replay: return 0xe042;
    case ClinicalIcon::check: return 0xe5ca;
    case ClinicalIcon::openInNew: return 0xe89e;
    case ClinicalIcon::send: return 0xe163;
    case ClinicalIcon::copy: return 0xe14d;
    case ClinicalIcon::chat: return 0xe0b7;
    case ClinicalIcon::person: return 0xe7fd;
    case ClinicalIcon::print: return 0xe8ad;
    case ClinicalIcon::save: return 0xe161;
    case ClinicalIcon::visibility: return 0xe8f4;
    case ClinicalIcon::clearAll: return 0xe0b8;
    case ClinicalIcon::moreVert: return 0xe5d4;
    case ClinicalIcon::arrowDownward: return 0xe5db;
    case ClinicalIcon::sync: return 0xe627;
    case ClinicalIcon::translate: return 0xe8e2;
    case ClinicalIcon::textFields: return 0xe262;
    case ClinicalIcon::taskAlt: return 0xe2e6;
    case ClinicalIcon::add: return 0xe145;
    case ClinicalIcon::edit: return 0xe3c9;
    case ClinicalIcon::deleteOutline: return 0xe92e;
    case ClinicalIcon::playlistAdd: return 0xe03b;
    // The icon font carries no party glyph; its cake stands for a festive day.
    case ClinicalIcon::celebration: return 0xe7e9;
    case ClinicalIcon::qrCode: return 0xef6b;
    case ClinicalIcon::payments: return 0xef63;  // a banknote
    case ClinicalIcon::personAdd: return 0xe7fe;
    case ClinicalIcon::volunteerActivism: return 0xea70;  // open hands
    case ClinicalIcon::toggleOn: return 0xe9f6;
    case ClinicalIcon::toggleOff: return 0xe9f5;
    case ClinicalIcon::computer: return 0xe30a;
    case ClinicalIcon::localHospital: return 0xe548;
    case ClinicalIcon::handshake: return 0xebcb;
    case ClinicalIcon::lock: return 0xe897;
    case ClinicalIcon::lockOpen: return 0xe898;
    case ClinicalIcon::driveFileMove: return 0xe675;
    case ClinicalIcon::folder: return 0xe2c7;
    case ClinicalIcon::download: return 0xf090;
    case ClinicalIcon::key: return 0xe0da;
    case ClinicalIcon::block: return 0xe14b;
    case ClinicalIcon::adminPanelSettings: return 0xef3d;
    case ClinicalIcon::devices: return 0xe1b1;
    }
    return 0;
}

// `rect` only positions the glyph and does not scale it: size 19 in a 24 by 24 rectangle at the
// origin gives a box from 2.5 to 21.5 on both axes. The painter's state is restored afterwards.
void ClinicalIcons::paint(QPainter* painter, const QRectF& rect, ClinicalIcon icon, double size, const QColor& color)
{
    if (icon == ClinicalIcon::none)
        return;
    AppFonts::ensureLoaded();
    // The icon font of each pixel size, made once per thread (icons are painted with every
    // frame of every screen).
    struct Kept {
        // The family is part of the key, so a font made for another family is not reused.
        QString family;
        int pixels = 0;
        QFont font;
    };
    // Each thread has its own list, so no lock is needed; the limit of 32 entries keeps the linear
    // search short.
    thread_local std::vector<Kept> kept;
    const QString family = AppFonts::iconFamily();
    // Sizes that round to the same pixel count share a font: 19 and 19.4 both use 19. The minimum
    // of 1 is there because QFont needs a pixel size above zero.
    const int pixels = std::max(1, static_cast<int>(std::lround(size)));
    const QFont* font = nullptr;
    for (const Kept& k : kept)
        if (k.pixels == pixels && k.family == family) {
            font = &k.font;
            break;
        }
    if (!font) {
        // Emptied as a whole once it holds 32 fonts, so many different sizes cannot make it grow
        // without end; the fonts still in use are made again when next needed.
        if (kept.size() >= 32)
            kept.clear();
        QFont made(family);
        made.setPixelSize(pixels);
        made.setHintingPreference(QFont::PreferNoHinting);
        kept.push_back(Kept{family, pixels, made});
        // Taken only after push_back, which may move the entries and invalidate earlier pointers.
        font = &kept.back().font;
    }
    painter->save();
    painter->setRenderHint(QPainter::TextAntialiasing);
    painter->setFont(*font);
    painter->setPen(color);
    const QRectF box(rect.center().x() - size / 2, rect.center().y() - size / 2, size, size);
    ClinicalCentredText::draw(painter, box, QString(QChar(codePoint(icon))));
    painter->restore();
}

ClinicalIconView::ClinicalIconView(ClinicalIcon icon, double size, ColorRole color, QWidget* parent)
    : QWidget(parent), _icon(icon), _size(size), _color(std::move(color))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
}

void ClinicalIconView::setIcon(ClinicalIcon icon)
{
    // The size hint depends on `_size` alone, so a new icon needs a repaint but no new layout.
    _icon = icon;
    update();
}

void ClinicalIconView::setColorRole(ColorRole color)
{
    _color = std::move(color);
    update();
}

QSize ClinicalIconView::sizeHint() const
{
    // Rounded up so that a fractional size is not cut off: 18.5 asks for 19 by 19.
    const int s = static_cast<int>(std::ceil(_size));
    return QSize(s, s);
}

void ClinicalIconView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const ClinicalColors colors = ClinicalColors::of(this);
    // The role is a function applied to the current palette; an empty one falls back to the ink
    // colour.
    ClinicalIcons::paint(&p, rect(), _icon, _size, _color ? _color(colors) : colors.ink);
}

ClinicalIconBadge::ClinicalIconBadge(ClinicalIcon icon, int diameter, double iconSize, QWidget* parent)
    : QWidget(parent), _icon(icon), _iconSize(iconSize)
{
    // The fixed square makes the ellipse drawn in paintEvent a circle of this diameter.
    setFixedSize(diameter, diameter);
}

void ClinicalIconBadge::paintEvent(QPaintEvent*)
{
    const ClinicalColors c = ClinicalColors::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Without a pen the circle has no outline, only the soft accent fill under the icon.
    p.setPen(Qt::NoPen);
    p.setBrush(c.accentSoft);
    p.drawEllipse(QRectF(rect()));
    ClinicalIcons::paint(&p, QRectF(rect()), _icon, _iconSize, c.accentInk);
}
