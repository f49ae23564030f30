#pragma once

#include "screens/messaging/messaging_screens_environment.h"
#include "services/outreach/recall_service.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <optional>

class ClinicalButton;
class QVBoxLayout;

// "Who is due": the patients due for a recall under the rules that are switched on, worked out
// from the clinic's own records, and one card per rule with its switch. Nothing is sent from
// here. Loads are single-flight; a switch saves the whole list as a compare-and-set against the
// text loaded with the rules, so a change made meanwhile elsewhere fails the save instead of
// being overwritten.
class RecallRulesScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 920;

    explicit RecallRulesScreen(MessagingScreensEnvironment env, QWidget* parent = nullptr);

    static QString describe(const RecallRule& rule);
    static QString cohortLine(int count);

    // Starts a load; false when one is already running.
    bool load();
    void toggle(const QString& ruleId);

    bool isLoading() const { return _loading; }
    bool isSaving() const { return _saving; }
    bool loadFailed() const { return _failed; }
    const std::optional<QList<RecallRule>>& rules() const { return _rules; }
    const RecallDueReadResult& due() const { return _due; }
    QList<ClinicalButton*> switchButtons() const { return _switches; }

Q_SIGNALS:
    // After each load and each switch has ended (tests wait on it).
    void settled();

private:
    struct Loaded {
        LocalWriteBinding binding;
        RecallRulesRead rules;
        RecallDueReadResult due;
        RecallConditionRead conditions;
    };
    void startLoad(std::function<void(bool exact)> after);
    void clearLoaded(bool failed);
    void rebuild();
    QWidget* dueSection();
    QWidget* rulesSection();
    QWidget* dueCard(const RecallDue& due);
    QWidget* ruleCard(const RecallRule& rule);
    QWidget* retryState(int kind, const QString& title, const QString& message);

    MessagingScreensEnvironment _env;
    std::optional<QList<RecallRule>> _rules;
    std::optional<LocalWriteBinding> _binding;
    std::optional<QString> _raw;
    RecallDueReadResult _due;
    QHash<QString, int> _cohort;
    bool _cohortExact = false;
    bool _loading = false;
    bool _saving = false;
    bool _failed = false;
    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _content;
    QList<ClinicalButton*> _switches;
};
