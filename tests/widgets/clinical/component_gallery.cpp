/*
 * Builds a themed window around a navigator with one gallery page, lets its events and layout come
 * to rest, and grabs it as an image. render() does this for one surface, growing the window for
 * scrolling pages and opening the dialog, sheet or snackbar once the page below is laid out;
 * renderFocusStates() instead sets unfocused and focused shots side by side. Both first fix the
 * clock, text scale, motion and tier, which are process-wide settings and so come before the
 * widgets are made.
 */
#include "component_gallery.h"

#include "screens/component_gallery_screen.h"
#include "theme/app_theme.h"
#include "theme/app_theme_scope.h"
#include "theme/motion_controller.h"
#include "theme/reduced_motion_setting.h"
#include "theme/tier_scope.h"
#include "widgets/clinical/clinical_aurora.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_date_control.h"
#include "widgets/clinical/clinical_icon_button.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimeZone>
#include <QVBoxLayout>

namespace {

ClinicalTextLabel* label(const QString& text, ClinicalTextLabel::StyleResolver style, QWidget* parent = nullptr)
{
    return new ClinicalTextLabel(text, std::move(style), parent);
}

// Carries what render() needs after building: the window, which has no parent and is deleted
// there, the navigator on which modals are opened, and the text fields to focus.
struct Page {
    QWidget* window = nullptr;
    ClinicalNavigator* navigator = nullptr;
    QList<ClinicalTextField*> focusable;
};

// Picks the page to build. The two workspace surfaces share a page and differ only in window
// height; the three modals fall out of the switch to the backdrop page, over which they are opened
// later.
ComponentGalleryScreen::Surface screenSurface(ComponentGallery::Surface surface)
{
    using S = ComponentGallery::Surface;
    using G = ComponentGalleryScreen::Surface;
    switch (surface) {
    case S::page: return G::page;
    case S::composites: return G::composites;
    case S::table: return G::table;
    case S::queue: return G::queue;
    case S::bill: return G::bill;
    case S::workspace800:
    case S::workspace1000: return G::workspace;
    case S::dialog:
    case S::sheet:
    case S::snackbar: break;
    }
    return G::backdrop;
}

Page buildPage(bool dark, ComponentGallery::Surface surface)
{
    Page page;
    auto* window = new QWidget();
    window->setAttribute(Qt::WA_DontShowOnScreen, false);
    auto* scope = new AppThemeScope(window, 400, false);
    scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
    TierScope::install(window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* nav = new ClinicalNavigator(window);
    layout->addWidget(nav);
    page.window = window;
    page.navigator = nav;

    // A first route below, so the page's header offers the back control.
    nav->push(new QWidget());
    nav->push(ComponentGalleryScreen::buildSurface(screenSurface(surface), dark, &page.focusable));
    return page;
}

// Runs four rounds, because handling one event, such as a layout request, can post others. It
// waits for no clock time, so running animations are not brought to their end here.
void settle(QWidget* window)
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
    if (window->layout())
        window->layout()->activate();
}

} // namespace

namespace ComponentGallery {

// Turns the reduced-motion override off, so a caller that wants reduced motion must set it
// afterwards, as renderFocusStates() does.
void prepareDeterministicRendering()
{
    ClinicalAurora::now = [] { return QDateTime(QDate(2026, 3, 16), QTime(12, 0), QTimeZone("Asia/Kolkata")); };
    AppTheme::setTextScaleOverride(1.0);
    ReducedMotionSetting::setOverride(false);
    TierScope::resetForTesting();
}

// Indexes the names by enumerator value, so the array must keep the enum's order: Surface::table
// is 5, and with dark and 400 it gives "table_dark_400".
QString name(Surface surface, bool dark, int width)
{
    static const char* names[] = {"page", "dialog", "sheet", "snackbar", "composites", "table", "queue", "bill", "workspace800", "workspace1000"};
    return QStringLiteral("%1_%2_%3").arg(QString::fromLatin1(names[static_cast<int>(surface)]), dark ? QStringLiteral("dark") : QStringLiteral("light")).arg(width);
}

QImage renderFocusStates(bool dark)
{
    prepareDeterministicRendering();
    // settle() does not wait for timed transitions, so with full motion a focus change could be
    // caught half-way.
    ReducedMotionSetting::setOverride(true);
    QWidget window;
    auto* scope = new AppThemeScope(&window, 0, false);
    scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
    auto* col = new QVBoxLayout(&window);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(12);
    // A one-pixel widget that holds the focus while a control is grabbed unfocused.
    auto* parking = new QWidget(&window);
    parking->setFocusPolicy(Qt::StrongFocus);
    parking->setFixedSize(1, 1);
    col->addWidget(parking);
    QList<std::pair<QWidget*, QWidget*>> controls; // focus target, drawn area
    const auto add = [&](QWidget* w, QWidget* focus = nullptr, QWidget* drawn = nullptr) {
        col->addWidget(w, 0, Qt::AlignLeft);
        controls.append(std::make_pair(focus ? focus : w, drawn ? drawn : w));
    };
    for (auto v : {ClinicalButtonVariant::primary, ClinicalButtonVariant::secondary, ClinicalButtonVariant::quiet,
                   ClinicalButtonVariant::destructive})
        add(new ClinicalButton(QStringLiteral("Save profile"), v, [] {}));
    auto* back = new ClinicalIconButton(ClinicalIcon::arrowBack, QStringLiteral("Back"), [] {});
    back->setFixedSize(48, 48);
    add(back);
    auto* card = new ClinicalCard(label(QStringLiteral("Tappable card"), [](const AppTheme& t) { return t.textTheme.bodyMedium; }));
    card->setOnTap([] {});
    card->setFixedWidth(280);
    add(card);
    auto* segmented = new ClinicalChoiceField(QStringLiteral("Payment mode"), {
        {QStringLiteral("cash"), QStringLiteral("Cash"), QString(), ClinicalIcon::none},
        {QStringLiteral("upi"), QStringLiteral("UPI"), QString(), ClinicalIcon::none}}, ClinicalChoicePresentation::segmented);
    segmented->setValue(QVariant(QStringLiteral("upi")));
    col->addWidget(segmented);
    // The options take the focus one by one, so each gets its own pair of shots. They go straight
    // into the list because the field that holds them is already in the layout.
    for (QAbstractButton* b : segmented->optionButtons())
        controls.append(std::make_pair(static_cast<QWidget*>(b), static_cast<QWidget*>(b)));
    auto* chips = new ClinicalChoiceField(QStringLiteral("Bill status"), {
        {QStringLiteral("draft"), QStringLiteral("Draft"), QString(), ClinicalIcon::none},
        {QStringLiteral("paid"), QStringLiteral("Paid"), QString(), ClinicalIcon::none}}, ClinicalChoicePresentation::chips);
    chips->setValue(QVariant(QStringLiteral("paid")));
    col->addWidget(chips);
    for (QAbstractButton* b : chips->optionButtons())
        controls.append(std::make_pair(static_cast<QWidget*>(b), static_cast<QWidget*>(b)));
    auto* field = new ClinicalTextField(QStringLiteral("Patient name"));
    field->setFixedWidth(320);
    col->addWidget(field, 0, Qt::AlignLeft);
    auto* dateControl = new ClinicalDateControl(QStringLiteral("Appointment date"), QStringLiteral("Mon, 16 Mar 2026"),
                                                QStringLiteral("Select appointment date"), [] {}, QStringLiteral("Change date"));
    col->addWidget(dateControl);
    window.resize(720, 1100);
    window.show();
    settle(&window);
    // The editor takes the focus while the box around it is what gets grabbed, so the two halves
    // of the pair differ.
    controls.append(std::make_pair(field->editor(), field->fieldBox()));
    controls.append(std::make_pair(dateControl->pickAction(), static_cast<QWidget*>(dateControl->pickButton())));

    QList<std::pair<QImage, QImage>> shots;
    int width = 0;
    int height = 16;
    for (const auto& [focus, drawn] : controls) {
        // Moving the focus here first makes `before` an unfocused shot, although the previous
        // control still held the focus.
        parking->setFocus(Qt::TabFocusReason);
        settle(&window);
        const QRect r(drawn->mapTo(&window, QPoint(0, 0)), drawn->size());
        // The 6 px margin takes in a focus ring drawn outside the control's bounds.
        const QRect around = r.adjusted(-6, -6, 6, 6);
        const QImage before = window.grab(around).toImage();
        focus->setFocus(Qt::TabFocusReason);
        settle(&window);
        shots.append({before, window.grab(around).toImage()});
        width = std::max(width, around.width());
        height += around.height() + 12;
    }
    // Two columns of the widest shot, 24 px apart and with 16 px at each side: a widest shot of
    // 332 px gives 720.
    QImage out(16 + 2 * width + 24 + 16, height, QImage::Format_RGB32);
    out.fill(ClinicalColors::of(&window).canvas);
    QPainter p(&out);
    int y = 16;
    for (const auto& [before, after] : shots) {
        p.drawImage(16, y, before);
        p.drawImage(16 + width + 24, y, after);
        y += before.height() + 12;
    }
    p.end();
    window.hide();
    ReducedMotionSetting::setOverride(false);
    return out;
}

QImage render(Surface surface, bool dark, int width)
{
    prepareDeterministicRendering();
    Page page = buildPage(dark, surface);
    QWidget* window = page.window;
    const bool fixedHeight = surface == Surface::workspace800 || surface == Surface::workspace1000;
    window->resize(width, surface == Surface::workspace1000 ? 1000 : (surface == Surface::workspace800 ? 800 : 720));
    window->show();
    // An editor only gets the keyboard focus in the active window.
    QApplication::setActiveWindow(window);
    settle(window);
    if (surface == Surface::bill) {
        window->resize(width, 1400);
        settle(window);
    } else if (fixedHeight) {
        settle(window);
    } else if (surface == Surface::page || surface == Surface::composites || surface == Surface::table || surface == Surface::queue) {
        // Grow the window to the page's full height so that nothing scrolls.
        auto* scaffold = qobject_cast<ClinicalScaffold*>(page.navigator->topRoute());
        QScrollArea* scroll = scaffold->pageScroll();
        // heightForWidth() is -1 for a widget whose height does not depend on its width; the floor
        // of 720 covers that too.
        const int contentHeight = scroll->widget()->heightForWidth(width);
        window->resize(width, std::max(720, contentHeight));
        settle(window);
        // Grow until nothing is left to scroll (the estimate may miss the scroll bar's room).
        for (int i = 0; i < 8 && scroll->verticalScrollBar()->maximum() > 0; ++i) {
            // Adds what is still hidden: a 900 px window with 30 px left to scroll becomes 930.
            // Eight tries bound the loop in case the content grows along with the window.
            window->resize(width, window->height() + scroll->verticalScrollBar()->maximum());
            settle(window);
        }
        for (ClinicalTextField* f : page.focusable) {
            // Only one editor can hold the focus, so the last field ends up with it. Each wipe is
            // set to 1.0 by hand, as settle() waits for no animation.
            f->editor()->setFocus();
            f->wipeController()->setValue(1.0);
        }
        settle(window);
    } else if (surface == Surface::dialog) {
        ComponentGalleryScreen::showDialogSample(page.navigator);
        settle(window);
    } else if (surface == Surface::sheet) {
        ComponentGalleryScreen::showSheetSample(page.navigator);
        settle(window);
    } else {
        ComponentGalleryScreen::showSnackbarSample(page.navigator);
        settle(window);
    }
    const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    window->hide();
    // The image holds its own pixels, so the window can go; the events handled next clear what its
    // deletion may have left posted.
    delete window;
    QApplication::processEvents();
    return image;
}

} // namespace ComponentGallery
