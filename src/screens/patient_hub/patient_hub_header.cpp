/*
 * Turns a patient row into the hub's header widget and, separately, its photo widget. Both
 * functions are static and keep no state, so what they show depends on the arguments of that call.
 * Missing row fields get replacement texts, while the accent colour and the photo's object name
 * come from the patient number passed in and so don't change when the row loads.
 */
#include "screens/patient_hub/patient_hub_header.h"

#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/patient_hub/patient_hub_widgets.h"
#include "theme/app_theme.h"
#include "theme/patient_hues.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_back_control.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/patient_avatar.h"

#include <QHBoxLayout>

ClinicalPageHeader* PatientHubHeader::build(QWidget* hub, QWidget* page, const JsonObject& row, const QString& patientNumber,
                                            QWidget* avatarHolder, Actions actions)
{
    using W = PatientHubWidgets;
    const QString title = PatientHubRules::patientValue(row, {QStringLiteral("patient_name"), QStringLiteral("name")});
    // The chart number every paper of this patient prints (prescription, summary, certificate,
    // consent), so that staff match the screen to the page; the short display number is local
    // to a device and not unique across the clinic.
    const QString id = PatientHubRules::chartNumber(row, patientNumber);
    // With neither field filled in, the subtitle ends in "No mobile number" instead of a bare
    // separator.
    const QString mobile =
        PatientHubRules::patientValue(row, {QStringLiteral("mobile_number"), QStringLiteral("phone")}, QStringLiteral("No mobile number"));
    auto* header = new ClinicalPageHeader(title);
    header->setObjectName(QStringLiteral("patient-header"));
    header->setEyebrow(QStringLiteral("Patient record"));
    header->setSubtitle(QStringLiteral("Patient ID ") + id + QStringLiteral(" \u00b7 ") + mobile);
    auto* leading = new QWidget;
    auto* line = new QHBoxLayout(leading);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    // A hub with no way back yields no control, and the photo then stands alone in the row.
    if (ClinicalBackControl* backControl = ClinicalBackControl::maybeFor(hub))
        line->addWidget(backControl);
    // Adding the holder to this layout makes it a child of `leading`, so it is destroyed together
    // with it. Code that keeps a pointer to the holder must not outlast that.
    line->addWidget(avatarHolder);
    // The header's own back control is switched off because the leading widget already carries
    // one; otherwise two could appear.
    header->setShowBackControl(false);
    header->setLeading(leading);
    const QString gender = PatientHubRules::text(row.value(QStringLiteral("gender")));
    auto* chip = new ClinicalStatusChip(gender.isEmpty() ? QStringLiteral("Gender not recorded") : gender,
                                        ClinicalStatusTone::neutral);
    chip->setObjectName(QStringLiteral("patient-gender"));
    header->setStatus(chip);
    header->setActions({W::button(QStringLiteral("Edit patient"), ClinicalButtonVariant::secondary, ClinicalIcon::editNote,
                                  QStringLiteral("hub-edit-patient"), std::move(actions.editPatient)),
                        W::button(QStringLiteral("Timeline"), ClinicalButtonVariant::secondary, ClinicalIcon::eventRepeat,
                                  QStringLiteral("hub-timeline"), std::move(actions.openTimeline))});
    // Uses the number the hub was given, not the printed chart number in the subtitle, so header
    // and photo are keyed by the same value.
    header->setAccentColor(PatientHues::familyFor(patientNumber).headerAccent(AppTheme::of(page).isDark()));
    return header;
}

// Returns a new widget without a parent; the caller must place it in a holder, which then owns it.
QWidget* PatientHubHeader::avatar(const QString& patientNumber, const QString& name, const JsonObject& row, const QByteArray& bytes)
{
    PatientAvatar::Options avatar;
    avatar.patientNumber = patientNumber;
    avatar.patientName = name;
    avatar.profilePhotoPath = ValueText::of(row.value(QStringLiteral("profile_photo_path")));
    avatar.radius = 14;
    avatar.imageBytes = bytes;
    // A photo taken on another of the clinic's devices is asked for, and shown once it arrives.
    avatar.recoverMissing = true;
    auto* avatarView = new PatientAvatar(avatar);
    avatarView->setObjectName(PatientAvatar::heroTagFor(patientNumber));
    return avatarView;
}
