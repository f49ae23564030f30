#pragma once

#include "screens/problem_list/problem_list_environment.h"
#include "services/conditions/condition_read_result.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class ClinicalSection;
class QVBoxLayout;
class QWidget;

// The patient record hub's "Problem list" section and the condition read behind it. One per
// hub (a child of it, found again by `of`), so that the hub can rebuild its page as often as it
// likes without reading the conditions again; the read runs when the summary is made, on
// `reload` (the problem list screen closed) and on the section's "Retry". The section that was
// built last follows each read in place.
class PatientConditionSummary : public QObject {
    Q_OBJECT
public:
    // The hub's summary, made (and its first read started) on the first call.
    static PatientConditionSummary* of(QWidget* hub, const QString& patientNumber, std::function<bool()> canUsePatient,
                                       ProblemListEnvironment env);

    void reload();
    // A new section; `open` runs the hub's launcher of the problem list.
    ClinicalSection* section(std::function<void()> open);

    const std::optional<ConditionReadResult>& readResult() const { return _result; }
    const std::optional<QList<PatientCondition>>& active() const { return _active; }
    QString description() const;
    static QString descriptionFor(const std::optional<ConditionReadResult>& result,
                                  const std::optional<QList<PatientCondition>>& active);
    int reads() const { return _reads; }

Q_SIGNALS:
    void changed();

private:
    PatientConditionSummary(QWidget* hub, QString patientNumber, std::function<bool()> canUsePatient,
                            ProblemListEnvironment env);
    void fill();

    ProblemListEnvironment _env;
    QString _number;
    std::function<bool()> _canUse;
    std::optional<ConditionReadResult> _result;
    std::optional<QList<PatientCondition>> _active;
    quint64 _sequence = 0;
    int _reads = 0;
    QPointer<ClinicalSection> _section;
    QPointer<QWidget> _body;
};
