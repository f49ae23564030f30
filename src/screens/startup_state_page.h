#pragma once

#include "widgets/clinical/clinical_icon.h"

#include <QString>

class ClinicalScaffold;
class ClinicalStateView;
class QWidget;

// The page of a start-up screen that has no way on: a page frame without header, back control or
// actions, at most 680 points wide, holding one blocking-error state view, with the start-up
// notices above it.
namespace StartupStatePage {
ClinicalScaffold* build(const QString& title, const QString& message, ClinicalIcon icon, QWidget* parent);
ClinicalStateView* stateViewOf(const QWidget* page);
}  // namespace StartupStatePage
