#pragma once

#include "theme/text_style.h"
#include "widgets/clinical/clinical_cached_shadow_effect.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/patient_avatar.h"

#include <QLocale>
#include <QMargins>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class AppTheme;
struct ClinicalToneColors;
class QPainter;
class ClinicalTextLayout;

// One row of the patient directory: the patient's avatar, the name as title, "Patient ID …"
// in the secondary colour, the phone, gender and city chips and, when the row can be opened,
// a chevron. The card lays out and paints its texts, chips and chevron itself, where they
// stand as the design system's labels, wrap of chips and icon would put them (the same text
// layouts, pill and glow images and icon glyphs), so a directory answer lays out and paints
// one widget per row and its avatar instead of a dozen. Press, focus, hover, the ripple,
// the tap action and its name for assistive technology are the card's.
class PatientDirectoryCard : public ClinicalCard {
    Q_OBJECT
public:
    // What the card shows, as shown (the directory fills in "Unknown patient" and
    // "Phone unavailable"; gender and city are left out when empty).
    struct Row {
        QString number;
        QString name;
        QString phone;
        QString gender;
        QString city;
        QString photo;
    };

    explicit PatientDirectoryCard(QWidget* parent = nullptr);
    ~PatientDirectoryCard() override;

    void setRow(const Row& row);
    const Row& row() const { return _row; }
    // The texts shown, in reading order: the title, the number line, then the chips.
    QString title() const { return _row.name; }
    QString numberLine() const;
    QStringList chipLabels() const;
    bool showsChevron() const { return !_row.number.isEmpty(); }
    PatientAvatar* avatar() const { return _avatar; }

    static constexpr int avatarRadius = 26;
    // The least height a card can have under `within`'s theme, at any width: a name and a
    // number line of one line each and one run of chips. A line is never shorter than its
    // style's line box, and every card has a name, a number line and the phone's chip.
    static int shortestHeight(const QWidget* within);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Text;
    struct Chip;
    // Where everything stands at one width of the card.
    struct Placement {
        int width = -1;
        int height = 0;
        QRect name;
        QRect number;
        QRect chipArea;
        std::vector<QRect> chips;
        QRect chevron;
    };
    void ensureTexts() const;
    void ensureChipText(Chip& chip) const;
    const Placement& placementFor(int width) const;
    void invalidateTexts();
    // A chip's glow, pill and icon at `chip` (in the painter's coordinates), and the label of
    // chip `i` over them.
    static void paintChipFrame(QPainter& p, const QRect& chip, const ClinicalToneColors& tone,
                               const ClinicalCachedShadowEffect::Ground& ground);
    void paintChipLabel(QPainter& p, size_t i, const QRect& chip) const;
    static QMargins chipGlowMargins();

    Row _row;
    QPointer<PatientAvatar> _avatar;
    QString _avatarFor;
    mutable std::unique_ptr<Text> _name;
    mutable std::unique_ptr<Text> _number;
    mutable std::vector<Chip> _chips;
    mutable TextStyle _chipStyle;
    mutable QString _chipLabelLook;  // what a repeating chip's picture depends on besides its frame and label
    mutable bool _textsReady = false;
    mutable const AppTheme* _theme = nullptr;
    mutable quint64 _themeGeneration = 0;
    mutable bool _compact = false;
    mutable QLocale _locale;
    mutable Placement _placement;
    mutable Placement _hintPlacement;
    mutable int _hintWidth = -1;
};
