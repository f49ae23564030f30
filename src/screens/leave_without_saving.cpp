/*
 * Holds back a page's close while it has unsaved work and asks the person first. A refused
 * allowsPop posts ask, whose dialog answers true or false through the navigator. Only true sets
 * _leaving and pops the page's route, and from then on allowsPop lets each request through.
 */
#include "screens/leave_without_saving.h"

#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"

#include <QTimer>

LeaveWithoutSaving::LeaveWithoutSaving(QWidget* page, Question question, std::function<bool()> unsaved)
    : _page(page), _question(std::move(question)), _unsaved(std::move(unsaved))
{
}

bool LeaveWithoutSaving::allowsPop(bool busy)
{
    if (_leaving || busy || !_unsaved())
        return true;
    // The zero timer shows the question only after this refusal has returned to its caller. With
    // _page as context, a page destroyed meanwhile cancels it.
    if (_page)
        QTimer::singleShot(0, _page, [this] { ask(); });
    return false;
}

void LeaveWithoutSaving::ask()
{
    if (_asking || !_page || !_unsaved())
        return;
    _asking = true;
    auto* keep = new ClinicalButton(_question.keepLabel, ClinicalButtonVariant::secondary);
    auto* leave = new ClinicalButton(QStringLiteral("Leave without saving"), ClinicalButtonVariant::destructive);
    if (!_question.leaveObjectName.isEmpty())
        leave->setObjectName(_question.leaveObjectName);
    QPointer<QWidget> page = _page;
    ClinicalDialog* dialog = showClinicalDialog(
        _page, _question.title, ClinicalDialogKind::destructive, {keep, leave}, _question.body, nullptr,
        [this, page](std::optional<QVariant> answer) {
            if (!page)
                return;
            _asking = false;
            if (!answer || !answer->toBool())
                return;
            // Set before the pop below, so that a guard consulted during that pop finds it true
            // and doesn't ask again.
            _leaving = true;
            QTimer::singleShot(0, page, [page] {
                if (!page)
                    return;
                if (ClinicalNavigator* nav = ClinicalNavigator::of(page))
                    nav->popRouteOf(page, std::nullopt);
            });
        });
    // No dialog means no answer will arrive, so _asking is cleared here; left true, it would block
    // every later question.
    if (!dialog) {
        _asking = false;
        return;
    }
    QPointer<QWidget> shown(dialog);
    const auto answer = [shown](bool leaving) {
        if (shown)
            if (ClinicalNavigator* nav = ClinicalNavigator::of(shown))
                nav->popRouteOf(shown, QVariant(leaving));
    };
    keep->setOnPressed([answer] { answer(false); });
    leave->setOnPressed([answer] { answer(true); });
}
