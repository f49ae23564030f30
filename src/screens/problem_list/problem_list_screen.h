#pragma once

#include "screens/problem_list/problem_list_environment.h"
#include "services/conditions/condition_read_result.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>

class QVBoxLayout;

// What one patient is being treated for, and what they no longer are: staff add, edit and
// resolve entries and edit the clinic's tag list. Entries are never removed here; a resolved
// one stays listed under "No longer being treated". A read that is not whole (capped or
// unreadable) leaves the list read-only until a retry reads all of it. Writes carry the write
// binding captured when the screen opened, so nothing lands in a database opened since.
class ProblemListScreen : public QWidget {
    Q_OBJECT
public:
    ProblemListScreen(ProblemListEnvironment env, QString patientNumber, QString patientName, QWidget* parent = nullptr);

    static const QString kNotSaved;       // "That was not saved. A condition needs something written in the first box."
    static const QString kStoreFailed;    // "The problem list was not saved. Try again."

    void load();
    void resolve(const PatientCondition& condition);
    void edit(const std::optional<PatientCondition>& existing = std::nullopt);
    void editTags();

    const std::optional<QList<PatientCondition>>& conditions() const { return _conditions; }
    const std::optional<ConditionReadResult>& readResult() const { return _result; }
    const QStringList& tags() const { return _tags; }
    bool isBusy() const { return _busy; }
    bool readFailed() const { return _failed; }
    bool isIncomplete() const { return _result && !_result->isExact(); }
    // "failed", "loading" or "list".
    QString shownState() const { return _state; }
    int loads() const { return _loads; }

Q_SIGNALS:
    void loaded();
    void rebuilt();

private:
    void rebuild();
    QWidget* conditionCard(const PatientCondition& condition, bool editable);
    void saveEdit(const std::optional<PatientCondition>& existing, const QString& label, const QString& onset,
                  const QString& tag);
    void writeFailed();
    void snack(const QString& message, bool error);

    ProblemListEnvironment _env;
    QString _number;
    QString _name;
    std::optional<LocalWriteBinding> _binding;
    bool _bindingCaptured = false;
    std::optional<QList<PatientCondition>> _conditions;
    std::optional<ConditionReadResult> _result;
    QStringList _tags;
    bool _busy = false;
    bool _failed = false;
    quint64 _sequence = 0;
    int _loads = 0;
    QWidget* _body = nullptr;
    QVBoxLayout* _bodyLayout = nullptr;
    QString _state;
};
