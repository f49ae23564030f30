/*
 * Checks how build settings leave the registry off, ready or unavailable, and how its stored
 * session is kept. A configuration goes into a startup object, which returns false, fills in the
 * client's settings, or throws one unavailable error whichever guard failed. The shared fixture
 * puts an in-memory store behind the serialized storage and collects debug lines, so tests can
 * count the store's calls or make it fail. Other tests pin the session key derived from an origin
 * and the storage that must read a session before giving it out.
 */
#include "runtime/argument_error.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "services/registry/secure_supabase_local_storage.h"
#include "services/registry/supabase_config.h"
#include "services/registry/supabase_registry_startup.h"
#include "services/registry/supabase_registry_unavailable.h"
#include "services/security/serialized_secure_storage.h"
#include "runtime/state_error.h"
#include "support/in_memory_secure_storage.h"
#include "support/test_certificate_authority.h"
#include "support/thrown_message.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
// Three unpadded base64url parts joined by dots, 208 characters, like the hosted key.
QString anonKey()
{
    // Three parts of 68 and two dots make 206 characters, and the closing two letters bring the
    // key to 208. The last part is thus 70 long; 68 and 70 are both lengths that unpadded
    // base64url can have.
    const QString part = QString(QLatin1Char('A')).repeated(68);
    return part + QLatin1Char('.') + part + QLatin1Char('.') + part + QStringLiteral("Bw");
}

// The code under test gets storage, while the tests reach past it to store to count calls or
// switch it off. The log sink is set through static calls, so only one fixture should be alive at
// a time.
struct Fixture {
    std::shared_ptr<InMemorySecureStorage> store = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<SerializedSecureStorage> storage = std::make_shared<SerializedSecureStorage>(store);
    QStringList logged;
    Fixture()
    {
        DebugLog::setEnabled(true);
        DebugLog::setSink([this](const QString& line) { logged.append(line); });
    }
    // The sink captures this fixture, so it is removed here, before the members and with them the
    // logged list are destroyed.
    ~Fixture()
    {
        DebugLog::setSink({});
        DebugLog::setEnabled(false);
    }
};

// The key is padded with blanks and a newline while the pinned key is not, so startup succeeds
// only if it trims before comparing. The mixed-case host lets the tests see the origin
// lower-cased.
SupabaseConfig configured(const QString& origin = QStringLiteral("https://Registry.Example.IN"))
{
    return SupabaseConfig{origin, QStringLiteral("  ") + anonKey() + QStringLiteral("\n"), anonKey(), QStringLiteral("client-id")};
}
}  // namespace

TEST(SupabaseRegistryStartup, ABuildWithoutSettingsLeavesTheRegistryOff)
{
    // What a build configured without registry settings carries, as a new user's is
    // (scripts/run builds against the local stand-in, so this build's own may be set).
    const SupabaseConfig build{};
    EXPECT_FALSE(build.hasSupabaseCredentials());
    EXPECT_FALSE(build.shouldInitializeSupabase());

    Fixture f;
    SupabaseRegistryStartup startup(build, f.storage);
    // Being switched off is a normal outcome: it returns false and does not throw.
    EXPECT_FALSE(startup.initializeSupabaseRegistryForStartup(build.shouldInitializeSupabase()));
    EXPECT_FALSE(startup.client().has_value());
    // The whole list is compared, so a second log line would fail the test too.
    EXPECT_EQ(f.logged, QStringList{QStringLiteral("[Registry] Supabase disabled; running local-first zero-cost mode.")});
    EXPECT_EQ(f.store->callCount(), 0);  // nothing built, nothing read
}

// The extra authorities of a build against the local stand-in reach the client's
// settings; a file that cannot be read or holds no certificate stops the registry
// (never a client that silently trusts less or more).
TEST(SupabaseRegistryStartup, TheTrustedAuthorityFileIsReadOrTheRegistryIsUnavailable)
{
    QTemporaryDir dir;
    const QString pem = dir.path() + QStringLiteral("/ca.pem");
    const QString empty = dir.path() + QStringLiteral("/empty.pem");
    {
        // QFile flushes and closes in its destructor, so this block has to end before startup
        // reads the files; otherwise they could still look empty.
        QFile file(pem);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(TestCertificateAuthority::shared().caCertificatePem());
        QFile none(empty);
        ASSERT_TRUE(none.open(QIODevice::WriteOnly));
        none.write("not a certificate\n");
    }
    Fixture f;
    SupabaseConfig config = configured();
    config.trustedCaFile = pem;
    SupabaseRegistryStartup startup(config, f.storage);
    ASSERT_TRUE(startup.initializeSupabaseRegistryForStartup(true));
    EXPECT_EQ(startup.client()->extraCaCertificates, TestCertificateAuthority::shared().caCertificates());
    // Naming no file is not an error and simply gives no extra certificates, unlike naming one
    // that cannot be used.
    EXPECT_TRUE(SupabaseConfig{}.extraTrustedCertificates().isEmpty());

    // A missing file and one without a certificate give the same message. Read directly, the
    // failure is a StateError; through startup it becomes the unavailable error that callers
    // handle.
    for (const QString& path : {dir.path() + QStringLiteral("/missing.pem"), empty}) {
        config.trustedCaFile = path;
        EXPECT_EQ(thrownMessage<StateError>([&] { config.extraTrustedCertificates(); }),
                  QStringLiteral("registry_trusted_ca_unreadable"));
        SupabaseRegistryStartup refused(config, f.storage);
        EXPECT_THROW(refused.initializeSupabaseRegistryForStartup(true), SupabaseRegistryUnavailable);
    }
}

TEST(SupabaseRegistryStartup, GoogleEndpointsMoveToTheConfiguredOriginOnly)
{
    SupabaseConfig config = configured();
    // Without a Google origin in the configuration the default endpoint stays in place.
    EXPECT_EQ(config.googleSignInSettings().authorizationEndpoint, GoogleSignInSettings().authorizationEndpoint);
    EXPECT_EQ(config.googleSignInSettings().clientId, QStringLiteral("client-id"));
    // Only scheme, host and port come from this setting; the paths /o/oauth2/v2/auth and /token
    // are kept.
    config.googleOAuthOrigin = QStringLiteral("https://127.0.0.1:54331");
    EXPECT_EQ(config.googleSignInSettings().authorizationEndpoint, QUrl(QStringLiteral("https://127.0.0.1:54331/o/oauth2/v2/auth")));
    EXPECT_EQ(config.googleSignInSettings().tokenEndpoint, QUrl(QStringLiteral("https://127.0.0.1:54331/token")));
    // Plain http is refused even for a loopback address.
    config.googleOAuthOrigin = QStringLiteral("http://127.0.0.1:54331");
    EXPECT_THROW(config.googleSignInSettings(), FormatError);
}

TEST(SupabaseRegistryStartup, CredentialsNeedBothOriginAndKeyAfterTrimming)
{
    EXPECT_TRUE(configured().hasSupabaseCredentials());
    // The outer parentheses keep the commas between the braces from splitting the macro's
    // arguments. An origin of only a blank and a tab counts as missing, and so does the key below
    // made of one no-break space.
    EXPECT_FALSE((SupabaseConfig{QStringLiteral(" \t"), anonKey(), anonKey(), {}}).hasSupabaseCredentials());
    EXPECT_FALSE((SupabaseConfig{QStringLiteral("https://a.example"), QStringLiteral("\u00a0"), anonKey(), {}}).hasSupabaseCredentials());
    EXPECT_FALSE(SupabaseConfig::enableSupabaseDataStorage);
}

TEST(SupabaseRegistryStartup, ConfiguresTheClientAndReadsTheStoredSessionOnce)
{
    Fixture f;
    // The storage key is written out by hand: lower-case host, then the port after an underscore.
    // If the derivation or the prefix changed, sessions already stored would no longer be found,
    // and this test would fail.
    f.storage->write(QStringLiteral("tessaro.registry.supabase.session.v2.registry.example.in_8443"), QStringLiteral("{\"s\":1}"));
    SupabaseRegistryStartup startup(configured(QStringLiteral("https://Registry.Example.IN:8443/")), f.storage);
    ASSERT_TRUE(startup.initializeSupabaseRegistryForStartup(true));
    const SupabaseClientSettings& client = *startup.client();
    // The host is lower-cased and the trailing slash dropped, while the port stays because it is
    // not the default.
    EXPECT_EQ(client.origin.base(), QStringLiteral("https://registry.example.in:8443"));
    EXPECT_EQ(client.anonKey, anonKey());  // trimmed
    EXPECT_TRUE(client.pkceFlow);
    EXPECT_TRUE(client.autoRefreshToken);
    EXPECT_FALSE(client.detectSessionInUrl);
    // Startup has read the session by now, so getItem must answer from memory and leave this count
    // unchanged.
    const int callsAfterStartup = f.store->callCount();
    EXPECT_EQ(client.sessionStorage->getItem(), QStringLiteral("{\"s\":1}"));
    EXPECT_EQ(f.store->callCount(), callsAfterStartup);
    EXPECT_EQ(f.logged.last(), QStringLiteral("[Registry] Supabase initialized successfully."));
}

TEST(SupabaseRegistryStartup, EveryGuardFailureIsRegistryUnavailable)
{
    struct Case {
        const char* name;
        SupabaseConfig config;
        bool storageDown;
    };
    // Each row trips one guard. The configuration rows leave storage working, so their failure
    // cannot come from reading the session.
    const Case cases[] = {
        {"key differs from the pinned one", SupabaseConfig{QStringLiteral("https://r.example"), anonKey() + QLatin1Char('x'), anonKey(), {}}, false},
        {"no pinned key in the build", SupabaseConfig{QStringLiteral("https://r.example"), anonKey(), QString(), {}}, false},
        {"plain http origin", configured(QStringLiteral("http://r.example")), false},
        {"origin with a path", configured(QStringLiteral("https://r.example/api")), false},
        {"session storage cannot be read", configured(), true},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.store->setUnavailable(c.storageDown);
        SupabaseRegistryStartup startup(c.config, f.storage);
        // The message is the bare type name, so the caller is not told which guard failed.
        EXPECT_EQ(thrownMessage<SupabaseRegistryUnavailable>([&] { startup.initializeSupabaseRegistryForStartup(true); }),
                  QStringLiteral("SupabaseRegistryUnavailable"))
            << c.name;
        // A failed start leaves no client behind that could be used by mistake.
        EXPECT_FALSE(startup.client().has_value()) << c.name;
    }
}

TEST(SupabaseRegistryStartup, SessionKeyOfAnOrigin)
{
    struct Case {
        const char* origin;
        const char* key;  // nullptr: "Invalid Supabase registry origin."
    };
    // A trailing slash and the default port 443 do not change the key, so these spellings of one
    // origin share a session. Another port is appended, as in abc.supabase.co_8443. An empty query
    // after the slash is refused like a full one.
    const Case cases[] = {
        {"https://ABC.supabase.co", "abc.supabase.co"},
        {"https://abc.supabase.co/", "abc.supabase.co"},
        {"https://abc.supabase.co:443", "abc.supabase.co"},
        {"https://abc.supabase.co:8443", "abc.supabase.co_8443"},
        {"https://127.0.0.1:54321", "127.0.0.1_54321"},
        {"http://abc.supabase.co", nullptr},  // tokens never travel in the clear
        {"ftp://abc.supabase.co", nullptr},
        {"https://user:pw@abc.supabase.co", nullptr},
        {"https://abc.supabase.co?x=1", nullptr},
        {"https://abc.supabase.co/?", nullptr},
        {"https://abc.supabase.co#frag", nullptr},
        {"https://abc.supabase.co/rest", nullptr},
        {"https://", nullptr},
        {"abc.supabase.co", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        // The helper gives the accepted marker when nothing is thrown, so the key itself needs the
        // second call below.
        const QString outcome = thrownMessage<FormatError>(
            [&] { return SupabaseRegistryStartup::registrySessionKey(QString::fromUtf8(c.origin)); });
        if (c.key) {
            EXPECT_EQ(outcome, QStringLiteral("<accepted>")) << c.origin;
            EXPECT_EQ(SupabaseRegistryStartup::registrySessionKey(QString::fromUtf8(c.origin)), QString::fromUtf8(c.key)) << c.origin;
        } else {
            EXPECT_EQ(outcome, QStringLiteral("Invalid Supabase registry origin.")) << c.origin;
        }
    }
}

TEST(SecureSupabaseLocalStorage, KeyRulesAndFailClosedReads)
{
    Fixture f;
    // Empty, leading blank, trailing tab and leading no-break space: the key is refused, not
    // trimmed.
    for (const char* bad : {"", " abc", "abc\t", "\u00a0abc"})
        EXPECT_EQ(thrownMessage<ArgumentError>([&] { SecureSupabaseLocalStorage(f.storage, QString::fromUtf8(bad)); }),
                  QStringLiteral("A nonempty canonical Supabase session key is required."))
            << bad;

    SecureSupabaseLocalStorage session(f.storage, QStringLiteral("abc.supabase.co"));
    EXPECT_EQ(session.storageKey(), QStringLiteral("tessaro.registry.supabase.session.v2.abc.supabase.co"));
    f.store->setUnavailable(true);
    EXPECT_ANY_THROW(session.initialize());
    EXPECT_ANY_THROW(session.getItem());  // never "no session" after a failed read
    f.store->setUnavailable(false);
    // A failed read is not final: once storage answers again, initialize can be repeated, and
    // finding nothing then truly means no session.
    session.initialize();
    EXPECT_FALSE(session.hasAccessToken());
    session.persistSession(QStringLiteral("{\"access_token\":\"t\"}"));
    EXPECT_EQ(f.storage->read(session.storageKey()), QStringLiteral("{\"access_token\":\"t\"}"));
    // Removal has to clear both the stored entry and the copy in memory, otherwise getItem would
    // still return the old session.
    session.removePersistedSession();
    EXPECT_FALSE(f.storage->read(session.storageKey()).has_value());
    EXPECT_FALSE(session.getItem().has_value());
}
