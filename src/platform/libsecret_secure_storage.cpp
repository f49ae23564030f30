#include "platform/libsecret_secure_storage.h"

#include "runtime/debug_log.h"
#include "runtime/state_error.h"

#include <libsecret/secret.h>

#include <QMutex>

#include <cstring>
#include <memory>
#include <utility>

namespace {

QMutex g_serial;

const SecretSchema& schema()
{
    static const SecretSchema s = {
        LibsecretSecureStorage::kSchemaName,
        SECRET_SCHEMA_NONE,
        {{LibsecretSecureStorage::kKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return s;
}

struct GObjectUnref {
    void operator()(gpointer p) const noexcept
    {
        if (p)
            g_object_unref(p);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
    void operator()(GHashTable* t) const noexcept
    {
        if (t)
            g_hash_table_unref(t);
    }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
    void operator()(SecretValue* v) const noexcept
    {
        if (v)
            secret_value_unref(v);  // libsecret wipes the secret memory it frees
    }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// A list of SecretItem from a search, released with its items.
struct ItemList {
    GList* items = nullptr;
    ItemList() = default;
    explicit ItemList(GList* l) : items(l) {}
    ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
    ItemList& operator=(ItemList&&) = delete;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct ErrorHolder {
    GError* error = nullptr;
    ErrorHolder() = default;
    ErrorHolder(const ErrorHolder&) = delete;
    ErrorHolder& operator=(const ErrorHolder&) = delete;
    ~ErrorHolder() { g_clear_error(&error); }
};

// Logs the code with the GLib error's domain and number, never its message (which can
// quote item paths or labels), and throws.
[[noreturn]] void fail(const char* code, const GError* error)
{
    const QString c = QString::fromLatin1(code);
    if (error)
        HV_DEBUG("[SecureStorage] ", c + QStringLiteral(" (") + QString::fromUtf8(g_quark_to_string(error->domain))
                                         + QLatin1Char(' ') + QString::number(error->code) + QLatin1Char(')'));
    else
        HV_DEBUG("[SecureStorage] ", c);
    throw StateError(c);
}

Attributes attributesFor(const QString* key)
{
    Attributes a(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    if (key)
        g_hash_table_insert(a.get(), g_strdup(LibsecretSecureStorage::kKeyAttribute), g_strdup(key->toUtf8().constData()));
    return a;
}

// One conversation with the Secret Service. Each operation opens its own: the proxies
// libsecret creates in a synchronous call only see property changes (a collection
// being locked) while that call runs, so a kept proxy would report a stale state.
class Session {
public:
    Session()
    {
        ErrorHolder e;
        // The shared session bus connection would end the whole process if the bus went
        // away (GLib's default for it); a lost keyring must only fail these calls.
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.error));
        if (!bus)
            fail("secure_storage_unavailable", e.error);
        g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

        _service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr,
                                                &e.error));
        if (!_service)
            fail("secure_storage_unavailable", e.error);
        _collection.reset(secret_collection_for_alias_sync(_service.get(), SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, &e.error));
        if (!_collection)
            fail("secure_storage_unavailable", e.error);  // no service, or no default keyring
        if (secret_collection_get_locked(_collection.get()))
            fail("secure_storage_locked", nullptr);
    }

    ItemList search(const QString* key, bool loadSecrets, const char* failureCode)
    {
        ErrorHolder e;
        Attributes attributes = attributesFor(key);
        const int flags = SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
        GList* found = secret_collection_search_sync(_collection.get(), &schema(), attributes.get(),
                                                     SecretSearchFlags(flags), nullptr, &e.error);
        if (e.error)
            fail(failureCode, e.error);
        ItemList items(found);
        for (GList* l = items.items; l; l = l->next) {
            if (secret_item_get_locked(SECRET_ITEM(l->data)))
                fail("secure_storage_locked", nullptr);
        }
        return items;
    }

    SecretCollection* collection() const { return _collection.get(); }

private:
    GObjectPtr<SecretService> _service;
    GObjectPtr<SecretCollection> _collection;
};

SecureBuffer secretOf(SecretItem* item, const char* failureCode)
{
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value)
        fail(failureCode, nullptr);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return SecureBuffer(bytes, length);
}

QString keyOf(SecretItem* item)
{
    Attributes attributes(secret_item_get_attributes(item));
    const auto* key = static_cast<const char*>(g_hash_table_lookup(attributes.get(), LibsecretSecureStorage::kKeyAttribute));
    return key ? QString::fromUtf8(key) : QString();
}

}  // namespace

std::optional<SecureBuffer> LibsecretSecureStorage::read(const QString& key)
{
    requireValidKey(key);
    QMutexLocker lock(&g_serial);
    Session session;
    ItemList items = session.search(&key, true, "secure_storage_read_failed");
    if (!items.items)
        return std::nullopt;
    SecureBuffer value = secretOf(SECRET_ITEM(items.items->data), "secure_storage_read_failed");
    // Replacing writes keep one item per key; should another program have left a second
    // item with a different secret, no answer is safe to give.
    for (GList* l = items.items->next; l; l = l->next) {
        if (!secretOf(SECRET_ITEM(l->data), "secure_storage_read_failed").constantTimeEquals(value.view()))
            fail("secure_storage_read_failed", nullptr);
    }
    return value;
}

void LibsecretSecureStorage::write(const QString& key, QByteArrayView value)
{
    requireValidKey(key);
    QMutexLocker lock(&g_serial);
    Session session;
    Attributes attributes = attributesFor(&key);
    // secret_value_new copies into libsecret's wiped memory.
    SecretValuePtr secret(secret_value_new(value.isEmpty() ? "" : value.data(), gssize(value.size()), "text/plain"));
    const QByteArray label = (QStringLiteral("Halvyra: ") + key).toUtf8();
    ErrorHolder e;
    GObjectPtr<SecretItem> item(secret_item_create_sync(session.collection(), &schema(), attributes.get(),
                                                        label.constData(), secret.get(), SECRET_ITEM_CREATE_REPLACE,
                                                        nullptr, &e.error));
    if (!item)
        fail("secure_storage_write_failed", e.error);
}

void LibsecretSecureStorage::remove(const QString& key)
{
    requireValidKey(key);
    QMutexLocker lock(&g_serial);
    Session session;
    ItemList items = session.search(&key, false, "secure_storage_delete_failed");
    for (GList* l = items.items; l; l = l->next) {
        ErrorHolder e;
        if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &e.error))
            fail("secure_storage_delete_failed", e.error);
    }
}

bool LibsecretSecureStorage::contains(const QString& key)
{
    requireValidKey(key);
    QMutexLocker lock(&g_serial);
    Session session;
    ItemList items = session.search(&key, false, "secure_storage_read_failed");
    return items.items != nullptr;
}

std::map<QString, SecureBuffer> LibsecretSecureStorage::readAll()
{
    QMutexLocker lock(&g_serial);
    Session session;
    ItemList items = session.search(nullptr, true, "secure_storage_read_failed");
    std::map<QString, SecureBuffer> out;
    for (GList* l = items.items; l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        const QString key = keyOf(item);
        if (key.isEmpty())
            continue;  // an item of our schema without a key was not written by us
        SecureBuffer value = secretOf(item, "secure_storage_read_failed");
        const auto existing = out.find(key);
        if (existing == out.end())
            out.emplace(key, std::move(value));
        else if (!existing->second.constantTimeEquals(value.view()))
            fail("secure_storage_read_failed", nullptr);  // as in read(): two differing items
    }
    return out;
}
