#pragma once

#include <QList>
#include <QString>
#include <any>
#include <functional>
#include <memory>
#include <optional>

class DentalRuntimeListenerFailure;

// One slot of the dental runtime: a value (a module contribution, or nothing) that tells its
// listeners when it changes. A publication brackets changes of many slots so that listeners
// run once, after every slot has its new value.
class DentalRuntimePublicationSlot {
public:
    // A listener is identified by its token: adding one token twice registers it twice.
    using Listener = std::shared_ptr<const std::function<void()>>;

    virtual ~DentalRuntimePublicationSlot() = default;

    virtual void setValue(std::any value) = 0;
    virtual void notifyListeners() = 0;
    virtual void endPublication() = 0;
    virtual void addListener(const Listener& listener) = 0;
    virtual void removeListener(const Listener& listener) = 0;
    virtual void dispose() = 0;
};

// The slot of the dental runtime: it holds its value and its listeners' registrations.
class DentalRuntimeValueNotifier final : public DentalRuntimePublicationSlot {
public:
    // typeName names the slot's value type in reports; dispatchDepth is the publication's
    // count of notifications in progress (writes are refused while it is above 0).
    DentalRuntimeValueNotifier(QString typeName, const int* dispatchDepth);
    ~DentalRuntimeValueNotifier() override;

    const std::any& value() const { return _value; }
    bool hasValue() const { return _value.has_value(); }
    // StateError "dental_runtime_publication_reentrant_write" while a publication notifies.
    // Writing nothing over nothing is no change.
    void setValue(std::any value) override;

    void addListener(const Listener& listener) override;
    // Drops the last active registration of the token.
    void removeListener(const Listener& listener) override;
    void dispose() override;
    int listenerCount() const;

    // Calls the active listeners in order; a failing listener never stops the others (reported
    // outside a publication, kept as the slot's failure inside one).
    void notifyListeners() override;

    // --- publication protocol
    bool isPublishing() const { return _publishing; }
    void beginPublication();
    // Notifies when the value changed during the publication; throws the kept failure.
    void endPublication() override;
    // Back to not publishing, not changed, no failure.
    void resetPublication();

    const QString& typeName() const { return _typeName; }

private:
    struct Registration {
        Listener listener;
        bool active = true;
    };

    QString _typeName;
    const int* _dispatchDepth;
    std::any _value;
    bool _publishing = false;
    bool _changed = false;
    bool _dispatching = false;
    std::unique_ptr<DentalRuntimeListenerFailure> _failure;
    QList<std::shared_ptr<Registration>> _registrations;
};
