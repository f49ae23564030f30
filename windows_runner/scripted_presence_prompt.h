#pragma once

#include "presence_prompt.h"

#include <QString>
#include <QStringList>
#include <mutex>
#include <vector>

namespace tessaro::security {

// Presence answers given in advance, for tests: each prompt takes the next answer,
// "pin:<PIN>" (that PIN is entered), "cancel" (the person cancels) or "wait" (nobody
// answers until the deadline). When the answers run out the prompt is cancelled. It
// only types a PIN: the TPM still checks it.
class ScriptedPresencePrompt final : public PresencePrompt {
public:
    struct Asked {
        Purpose purpose;
        bool previousPinRefused;
        Details details;
    };

    explicit ScriptedPresencePrompt(QStringList answers = {});
    // ";"-separated answers.
    static std::shared_ptr<ScriptedPresencePrompt> parse(const QString& script);

    void append(const QString& answer);
    using PresencePrompt::ask;
    Answer ask(Purpose purpose, bool previousPinRefused, Deadline deadline, const Details& details) override;
    std::vector<Asked> asked() const;
    int remaining() const;

private:
    mutable std::mutex _mutex;
    QStringList _answers;
    std::vector<Asked> _asked;
};

}  // namespace tessaro::security
