#pragma once

#include <QChar>
#include <QColor>
#include <QRectF>
#include <QWidget>

#include <functional>

class QPainter;
struct ClinicalColors;

// The icon set of the design system: glyphs of the Material icon font shipped with the
// build, named by their look.
enum class ClinicalIcon {
    none,
    infoOutline,
    checkCircleOutline,
    warningAmber,
    errorOutline,
    circleOutline,
    eventRepeat,
    hourglass,
    inboxOutline,
    searchOff,
    refresh,
    arrowBack,
    close,
    calendarToday,
    calendarMonth,
    expandMore,
    chevronRight,
    search,
    phone,
    editNote,
    helpOutline,
    restart,
    replay,
    check,
    openInNew,
    send,
    copy,
    chat,
    person,
    print,
    save,
    visibility,
    clearAll,
    moreVert,
    arrowDownward,
    sync,
    translate,
    textFields,
    taskAlt,
    add,
    edit,
    deleteOutline,
    playlistAdd,
    celebration,
    qrCode,
    payments,
    personAdd,
    volunteerActivism,
    toggleOn,
    toggleOff,
    computer,
    localHospital,
    handshake,
    lock,
    lockOpen,
    driveFileMove,
    folder,
    download,
    key,
    block,
    adminPanelSettings,
    devices,
};

namespace ClinicalIcons {
char16_t codePoint(ClinicalIcon icon);
// Paints `icon` centred in `rect` at `size` logical pixels.
void paint(QPainter* painter, const QRectF& rect, ClinicalIcon icon, double size, const QColor& color);
} // namespace ClinicalIcons

// A square widget that shows one icon in a colour taken from the palette.
class ClinicalIconView : public QWidget {
    Q_OBJECT
public:
    using ColorRole = std::function<QColor(const ClinicalColors&)>;
    ClinicalIconView(ClinicalIcon icon, double size, ColorRole color, QWidget* parent = nullptr);

    void setIcon(ClinicalIcon icon);
    ClinicalIcon icon() const { return _icon; }
    void setColorRole(ColorRole color);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ClinicalIcon _icon;
    double _size;
    ColorRole _color;
};

// An icon in accent ink on a circle of accent soft (the date control's badge, the person mark
// of a message queue line).
class ClinicalIconBadge : public QWidget {
    Q_OBJECT
public:
    ClinicalIconBadge(ClinicalIcon icon, int diameter, double iconSize, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ClinicalIcon _icon;
    double _iconSize;
};
