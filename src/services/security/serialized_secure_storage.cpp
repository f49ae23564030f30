/*
 * Puts every storage call behind one process-wide ticket queue: each call wraps its work in
 * Chain::run, which takes a ticket, waits for its turn, performs the operation and passes the turn
 * on. The text calls convert to and from UTF-8 inside their turn, while the secret calls skip that
 * conversion. The chain is not re-entrant: an operation that led back into one of these calls on
 * its own thread would wait forever.
 */
#include "services/security/serialized_secure_storage.h"

#include "platform/secure_storage.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace {

// The process-wide chain: tickets are handed out in call order and served one at a
// time in that order.
class Chain {
public:
    static Chain& instance()
    {
        static Chain chain;
        return chain;
    }

    template <typename F>
    auto run(F&& operation)
    {
        std::uint64_t ticket;
        {
            std::unique_lock lock(_mutex);
            ticket = _next++;
            // Ticket and wait share one lock, so tickets follow the order in which callers got the
            // mutex. With _serving at 4, ticket 4 runs and ticket 5 sleeps until the counter
            // reaches 5.
            _turn.wait(lock, [&] { return _serving == ticket; });
        }
        // Passing the turn on in a destructor covers an operation that throws; otherwise all later
        // tickets would wait forever.
        struct Release {
            Chain& chain;
            ~Release()
            {
                {
                    std::lock_guard lock(chain._mutex);
                    ++chain._serving;
                }
                // Only one waiter holds the next ticket, and notify_one could wake a different
                // one.
                chain._turn.notify_all();
            }
        } release{*this};
        return operation();
    }

private:
    std::mutex _mutex;
    std::condition_variable _turn;
    std::uint64_t _next = 0;
    std::uint64_t _serving = 0;
};

QString textOf(const SecureBuffer& value)
{
    return QString::fromUtf8(value.constChars(), qsizetype(value.size()));
}

}  // namespace

SerializedSecureStorage::SerializedSecureStorage(std::shared_ptr<SecureStorage> storage) : _storage(std::move(storage))
{
}

std::optional<QString> SerializedSecureStorage::read(const QString& key) const
{
    return Chain::instance().run([&]() -> std::optional<QString> {
        const std::optional<SecureBuffer> value = _storage->read(key);
        if (!value)
            return std::nullopt;
        return textOf(*value);
    });
}

void SerializedSecureStorage::write(const QString& key, const QString& value) const
{
    Chain::instance().run([&] {
        QByteArray utf8 = value.toUtf8();
        const SecureBuffer secret = SecureBuffer::takeFrom(utf8);
        _storage->write(key, secret.view());
    });
}

std::optional<SecureBuffer> SerializedSecureStorage::readSecret(const QString& key) const
{
    return Chain::instance().run([&] { return _storage->read(key); });
}

void SerializedSecureStorage::writeSecret(const QString& key, QByteArrayView value) const
{
    Chain::instance().run([&] { _storage->write(key, value); });
}

void SerializedSecureStorage::remove(const QString& key) const
{
    Chain::instance().run([&] { _storage->remove(key); });
}

std::map<QString, QString> SerializedSecureStorage::readAll() const
{
    return Chain::instance().run([&] {
        std::map<QString, QString> all;
        for (const auto& [key, value] : _storage->readAll())
            all.emplace(key, textOf(value));
        return all;
    });
}
