/*
 * Holds one slot's value and tells its listeners about changes, either at once or at the end of a
 * publication. Between beginPublication and endPublication, setValue only records that something
 * changed; endPublication then sends a single notification however many writes there were.
 * Listener errors are caught one by one, and within a publication the first is kept and thrown
 * after the last listener has run.
 */
#include "services/dental/dental_runtime_value_notifier.h"

#include "runtime/state_error.h"
#include "services/dental/dental_runtime_listener_failure.h"

#include <QDebug>

DentalRuntimeValueNotifier::DentalRuntimeValueNotifier(QString typeName, const int* dispatchDepth)
    : _typeName(std::move(typeName)), _dispatchDepth(dispatchDepth)
{
}

DentalRuntimeValueNotifier::~DentalRuntimeValueNotifier() = default;

void DentalRuntimeValueNotifier::setValue(std::any value)
{
    if (_dispatchDepth && *_dispatchDepth > 0)
        throw StateError(QStringLiteral("dental_runtime_publication_reentrant_write"));
    // Contributions are opaque: any value replacing another, or appearing or going, is a change.
    const bool changed = value.has_value() || _value.has_value();
    _value = std::move(value);
    if (!changed)
        return;
    if (_publishing)
        _changed = true;
    else
        notifyListeners();
}

void DentalRuntimeValueNotifier::addListener(const Listener& listener)
{
    _registrations.append(std::make_shared<Registration>(Registration{listener, true}));
}

void DentalRuntimeValueNotifier::removeListener(const Listener& listener)
{
    // Searched from the back: with a token registered twice, the later registration goes and the
    // earlier keeps its place in the order.
    for (qsizetype i = _registrations.size() - 1; i >= 0; --i) {
        if (_registrations[i]->active && _registrations[i]->listener == listener) {
            // Also marked inactive, because a notification in progress walks its own copy of the
            // list and would still call it.
            _registrations[i]->active = false;
            _registrations.removeAt(i);
            return;
        }
    }
}

void DentalRuntimeValueNotifier::dispose()
{
    for (const auto& registration : _registrations)
        registration->active = false;
    _registrations.clear();
}

int DentalRuntimeValueNotifier::listenerCount() const { return int(_registrations.size()); }

void DentalRuntimeValueNotifier::notifyListeners()
{
    // Listeners may add or remove registrations while they run. The copy keeps the loop valid: one
    // added now waits for the next notification, one removed now is skipped by its flag.
    const auto snapshot = _registrations;
    for (const auto& registration : snapshot) {
        if (!registration->active || !registration->listener || !*registration->listener)
            continue;
        QString error;
        try {
            (*registration->listener)();
            continue;
        } catch (const HalvyraError& e) {
            error = e.message();
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("unknown");
        }
        if (!_dispatching)
            qWarning().noquote() << "dental runtime: listener failed while dispatching notifications for" << _typeName;
        else if (!_failure)
            _failure = std::make_unique<DentalRuntimeListenerFailure>(error);
    }
}

void DentalRuntimeValueNotifier::beginPublication()
{
    _publishing = true;
    _changed = false;
    _failure.reset();
}

void DentalRuntimeValueNotifier::endPublication()
{
    if (!_publishing)
        return;
    const bool changed = _changed;
    // Closed before the listeners run, so they see a slot that is no longer publishing.
    _publishing = false;
    _changed = false;
    if (!changed)
        return;
    _dispatching = true;
    notifyListeners();
    _dispatching = false;
    if (_failure) {
        // Copied out first, so that the slot holds no failure when the exception leaves.
        const DentalRuntimeListenerFailure failure = *_failure;
        _failure.reset();
        throw failure;
    }
}

void DentalRuntimeValueNotifier::resetPublication()
{
    _publishing = false;
    _changed = false;
    _failure.reset();
}
