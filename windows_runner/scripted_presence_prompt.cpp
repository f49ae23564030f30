/*
 * Plays back a queue of answers in place of a person: each ask records its arguments, then takes
 * the answer at the front. One mutex guards both lists, so a test may append or inspect from
 * another thread.
 */
#include "scripted_presence_prompt.h"

#include <thread>

namespace tessaro::security {

ScriptedPresencePrompt::ScriptedPresencePrompt(QStringList answers) : _answers(std::move(answers)) {}

std::shared_ptr<ScriptedPresencePrompt> ScriptedPresencePrompt::parse(const QString& script)
{
    return std::make_shared<ScriptedPresencePrompt>(script.split(u';', Qt::SkipEmptyParts));
}

void ScriptedPresencePrompt::append(const QString& answer)
{
    std::lock_guard lock(_mutex);
    _answers.append(answer);
}

PresencePrompt::Answer ScriptedPresencePrompt::ask(Purpose purpose, bool previousPinRefused, Deadline deadline,
                                                   const Details& details)
{
    QString next;
    {
        // Released before the wait below, so append and asked are not blocked while a prompt
        // waits.
        std::lock_guard lock(_mutex);
        _asked.push_back(Asked{purpose, previousPinRefused, details});
        if (!_answers.isEmpty())
            next = _answers.takeFirst();
    }
    Answer answer;
    if (next.startsWith(QLatin1String("pin:"))) {
        answer.kind = Answer::Kind::pin;
        // Drops the four characters "pin:"; with nothing after them the PIN is empty.
        answer.pin = SecureBuffer(next.mid(4).toUtf8());
    } else if (next == QLatin1String("wait")) {
        std::this_thread::sleep_until(deadline);
        answer.kind = Answer::Kind::timedOut;
    } else {
        // Reached by "cancel", an exhausted queue and unrecognised text alike.
        answer.kind = Answer::Kind::cancelled;
    }
    return answer;
}

std::vector<ScriptedPresencePrompt::Asked> ScriptedPresencePrompt::asked() const
{
    std::lock_guard lock(_mutex);
    return _asked;
}

int ScriptedPresencePrompt::remaining() const
{
    std::lock_guard lock(_mutex);
    return int(_answers.size());
}

}  // namespace tessaro::security
