/*
 * Declares two queue cards and the identity block at the top of each. A card is configured once,
 * through an Options struct passed to its constructor, and offers no setters; a different state
 * takes a new card or a change to one of the widgets it exposes. The accessors return pointers to
 * widgets the card owns, so they must not be kept beyond the card's life.
 */
#pragma once

#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <functional>
#include <optional>

class ClinicalButton;
class ClinicalIconButton;
class ClinicalSentMorph;
class ClinicalStatusChip;
class PatientAvatar;

// The identity block of a queue card: the avatar with the patient's name, a second and an
// optional third line, and the status chip at the right from `breakpoint` wide, else under it.
class ClinicalQueueIdentity : public QWidget {
    Q_OBJECT
public:
    // Takes ownership of the host, the lines and the chip by reparenting them. The avatar is
    // expected to sit inside its host already, as the block places only the host.
    ClinicalQueueIdentity(PatientAvatar* avatar, QWidget* avatarHost, QWidget* lines, ClinicalStatusChip* chip, int breakpoint,
                          QWidget* parent = nullptr);
    // Tells where the last resize put the chip, not what a measured width would give; before the
    // first resize it is true.
    bool chipBeside() const { return _beside; }
    ClinicalStatusChip* chip() const { return _chip; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Shared by measuring and placing so that the height promised to the layout is the height
    // used. Only a call with apply true may change state.
    int arrange(int width, bool apply);

    QWidget* _avatarHost;
    QWidget* _lines;
    ClinicalStatusChip* _chip;
    int _breakpoint;
    bool _beside = true;
};

// One patient in an appointment list with the actions the host offers.
class ClinicalAppointmentQueueCard : public ClinicalCard {
    Q_OBJECT
public:
    // Empty callbacks leave out their action, except for opening the patient, which is shown in
    // any case. Blank contact, follow-up and notes texts leave out their line; the patient name
    // and schedule line are added without a check.
    struct Options {
        QString patientId;
        QString patientName;
        QString contactLine;
        QString scheduleLine;
        QString followUpLine;
        QString notes;
        QString statusLabel;
        // Any tone but neutral also gives the avatar a glow, which hasHalo() reports.
        ClinicalStatusTone statusTone = ClinicalStatusTone::neutral;
        QString sendLabel;
        QString sendSemanticLabel;
        std::function<void()> onSend;
        QString copySemanticLabel;
        std::function<void()> onCopy;
        QString openSemanticLabel;
        std::function<void()> onOpenPatient;
        QString outcomeSemanticLabel;
        std::function<void()> onRecordOutcome;
        QString noteSemanticLabel;
        QString noteLabel;
        std::function<void()> onVisitNote;
        // Only sets the tag as a property on the avatar; heroTag() returns it either way.
        bool heroAvatar = false;
    };
    explicit ClinicalAppointmentQueueCard(Options options, QWidget* parent = nullptr);

    ClinicalQueueIdentity* identity() const { return _identity; }
    // The accessibility labels of the actions, in order.
    QStringList actionLabels() const { return _actionLabels; }
    // Matches actionLabels() index by index. The items are the semantic wrappers around the
    // buttons, not the buttons themselves.
    QList<QWidget*> actionControls() const { return _controls; }
    bool hasHalo() const { return _halo; }
    QString heroTag() const;

private:
    // Kept for heroTag(), which needs the patient id after construction.
    Options _options;
    ClinicalQueueIdentity* _identity;
    QStringList _actionLabels;
    QList<QWidget*> _controls;
    bool _halo = false;
};

// One patient in a message queue: send, copy, open and dismiss.
class ClinicalPatientQueueCard : public ClinicalCard {
    Q_OBJECT
public:
    // All four actions are built whether or not their callbacks are set, unlike in the appointment
    // card. The semantic labels are used as given, with no fallback.
    struct Options {
        QString patientId;
        QString patientName;
        QString contactLine;
        QString detailLine;
        QString profilePhotoPath;
        int attemptCount = 0;
        QString sendLabel;
        QString sendSemanticLabel;
        QString copySemanticLabel;
        QString openSemanticLabel;
        std::function<void()> onSend;
        std::function<void()> onCopy;
        std::function<void()> onOpenPatient;
        std::function<void()> onDismiss;
        // Read once during construction: it makes the send button busy and withholds onSend from
        // it.
        bool sending = false;
    };
    explicit ClinicalPatientQueueCard(Options options, QWidget* parent = nullptr);

    // "3 attempts recorded", "1 attempt recorded" or "Message ready".
    static QString attemptText(int attemptCount);
    static ClinicalStatusTone attemptTone(int attemptCount);

    ClinicalQueueIdentity* identity() const { return _identity; }
    ClinicalButton* sendButton() const { return _send; }
    QStringList actionLabels() const { return _actionLabels; }
    QList<QWidget*> actionControls() const { return _controls; }

private:
    ClinicalQueueIdentity* _identity;
    ClinicalButton* _send;
    QStringList _actionLabels;
    QList<QWidget*> _controls;
};
