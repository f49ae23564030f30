// Clinic devices A, B and C as separate processes, each in a network namespace of its own,
// joined by veth pairs on one bridge (in a namespace of its own too), with the program's LAN
// composition on the real ports: discovery over broadcast, push, catch-up after a kill -9, a
// lapsed lease, and an attacker process E on the same bridge. A capture of the bridge is read
// back for what must never travel in the clear.
//
// Needs root and `ip netns`; without them it skips. Everything it makes is private to its own
// namespaces and torn down at the end.

#include "lan_sealed_floor.h"
#include "lan_test_device.h"
#include "runtime/debug_log.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "services/clinical_search/clinical_search.h"
#include "services/clinical_search/clinical_search_results.h"
#include "services/lan/background_lan_startup.h"
#include "services/lan/lan_handshake.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/patients/patient_records.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "services/sync/sync_peer_batch_codec.h"
#include "services/sync/sync_stored_row.h"
#include "support/test_child_process.h"
#include "support/test_file_secure_storage.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>
#include <QTemporaryDir>

using namespace std::chrono_literals;
using namespace lantest;

namespace {

const QString kRolePrefix = QStringLiteral("lan-ns:");
const char* const kTestName = "LanNamespaceHarness.ThreeDevicesOnABridgeSyncAndRefuseAnAttacker";
const char* const kBenchName = "LanNamespaceHarness.BenchSealedFramesAndPushBesideTheirReferences";

struct Member {
    QString letter;  // "a", "b", "c", "e" (the attacker)
    Identity identity;
    QString address;  // on the bridge
};

const QList<Member> kMembers{
    {QStringLiteral("a"), {QStringLiteral("1a000000-0000-4000-8000-00000000000a"), QStringLiteral("DEVA1234")}, QStringLiteral("10.77.0.1")},
    {QStringLiteral("b"), {QStringLiteral("2b000000-0000-4000-8000-00000000000b"), QStringLiteral("DEVB5678")}, QStringLiteral("10.77.0.2")},
    {QStringLiteral("c"), {QStringLiteral("3c000000-0000-4000-8000-00000000000c"), QStringLiteral("DEVC9012")}, QStringLiteral("10.77.0.3")},
    {QStringLiteral("e"), {QStringLiteral("4e000000-0000-4000-8000-00000000000e"), QStringLiteral("DEVE3456")}, QStringLiteral("10.77.0.9")},
};
// The attacker's second identity: listed in the roster (its key is known), but it holds another
// clinic code.
const Identity kListedStranger{QStringLiteral("5f000000-0000-4000-8000-00000000000f"), QStringLiteral("DEVF7890")};
const QString kPatientName = QStringLiteral("Meera Iyer");

QString runQuiet(const QStringList& command)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(command.first(), command.mid(1));
    if (!p.waitForStarted(-1))
        return QStringLiteral("not started");
    p.waitForFinished(-1);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QString::fromUtf8(p.readAll()).trimmed() + QStringLiteral(" (exit ") + QString::number(p.exitCode()) + u')';
    return {};
}

void writeJson(const QString& path, const JsonObject& object)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return;
    f.write(JsonWriter::write(JsonValue(object)));
    f.commit();
}

std::optional<JsonObject> readJson(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const JsonReader::Result r = JsonReader::read(f.readAll());
    if (!r.ok() || !r.value.isObject())
        return std::nullopt;
    return r.value.toObject();
}

// The wall clock in microseconds, which every namespace of the machine shares: the bench's
// copies of a few megabytes take a few milliseconds, too short for a millisecond clock.
std::int64_t wallMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Waits for a condition another process reaches; no deadline of its own (a hang is ctest's).
template <typename P>
void waitOn(P predicate)
{
    while (!predicate()) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(5ms);
    }
}

// The namespaces of one run: a hub holding the bridge, and one per member with a veth pair
// whose other end is on the bridge. Deleting a namespace deletes its ends of the pairs.
class BridgeNamespaces {
public:
    BridgeNamespaces() : _tag(QStringLiteral("hvl%1").arg(::getpid())) {}
    ~BridgeNamespaces() { tearDown(); }

    QString hub() const { return _tag + QStringLiteral("h"); }
    QString of(const QString& letter) const { return _tag + letter; }

    QString setUp(const QList<Member>& members)
    {
        if (QString e = add(hub()); !e.isEmpty())
            return e;
        QList<QStringList> commands{{"ip", "-n", hub(), "link", "add", "br0", "type", "bridge"},
                                    {"ip", "-n", hub(), "link", "set", "br0", "up"},
                                    {"ip", "-n", hub(), "link", "set", "lo", "up"}};
        for (const Member& m : members) {
            if (QString e = add(of(m.letter)); !e.isEmpty())
                return e;
            const QString inner = _tag + m.letter + QStringLiteral("i");
            const QString outer = _tag + m.letter + QStringLiteral("o");
            commands.append({"ip", "link", "add", inner, "netns", of(m.letter), "type", "veth", "peer", "name", outer, "netns", hub()});
            commands.append({"ip", "-n", hub(), "link", "set", outer, "master", "br0", "up"});
            commands.append({"ip", "-n", of(m.letter), "addr", "add", m.address + QStringLiteral("/24"), "brd", "+", "dev", inner});
            commands.append({"ip", "-n", of(m.letter), "link", "set", inner, "up"});
            commands.append({"ip", "-n", of(m.letter), "link", "set", "lo", "up"});
            // The limited broadcast address (the discovery default) needs a route.
            commands.append({"ip", "-n", of(m.letter), "route", "add", "default", "dev", inner});
        }
        for (const QStringList& c : commands)
            if (QString e = runQuiet(c); !e.isEmpty())
                return c.join(u' ') + QStringLiteral(": ") + e;
        return {};
    }

    void tearDown()
    {
        for (const QString& ns : std::as_const(_made))
            runQuiet({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("delete"), ns});
        _made.clear();
    }

private:
    QString add(const QString& ns)
    {
        QString e = runQuiet({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("add"), ns});
        if (e.isEmpty())
            _made.append(ns);
        return e;
    }

    QString _tag;
    QStringList _made;
};

// One child process of this test, started in a namespace, driven by command files in the shared
// folder: the parent writes cmd-<letter>-<n>.json, the child answers ans-<letter>-<n>.json.
class Child {
public:
    Child(QString folder, QString letter) : _folder(std::move(folder)), _letter(std::move(letter)) {}
    ~Child()
    {
        if (_process && _process->state() != QProcess::NotRunning) {
            _process->kill();
            _process->waitForFinished(-1);
        }
    }

    void start(const QString& ns, const QList<std::pair<QString, QString>>& extraEnv = {},
               const QString& testName = QString::fromLatin1(kTestName), const QString& roleSuffix = {})
    {
        _process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVYRA_TEST_CHILD"), kRolePrefix + _letter + roleSuffix);
        env.insert(QStringLiteral("HALVYRA_LAN_NS_DIR"), _folder);
        for (const auto& [k, v] : extraEnv)
            env.insert(k, v);
        _process->setProcessEnvironment(env);
        _process->setProcessChannelMode(QProcess::MergedChannels);
        _process->setStandardOutputFile(_folder + QStringLiteral("/log-") + _letter + QStringLiteral(".txt"), QIODevice::Append);
        _process->start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), ns,
                                               QCoreApplication::applicationFilePath(),
                                               QStringLiteral("--gtest_filter=") + testName});
        _process->waitForStarted(-1);
    }

    JsonObject ask(const JsonObject& command)
    {
        const int n = ++_asked;
        const QString answer = QStringLiteral("%1/ans-%2-%3.json").arg(_folder, _letter).arg(n);
        writeJson(QStringLiteral("%1/cmd-%2-%3.json").arg(_folder, _letter).arg(n), command);
        std::optional<JsonObject> got;
        waitOn([&] {
            got = readJson(answer);
            return got.has_value() || !running();
        });
        return got.value_or(JsonObject{{QStringLiteral("error"), JsonValue(QStringLiteral("child ended"))}});
    }
    JsonObject ask(const QString& op, JsonObject args = {})
    {
        args.insert(QStringLiteral("op"), JsonValue(op));
        return ask(args);
    }
    std::int64_t number(const QString& op, JsonObject args = {})
    {
        return ask(op, std::move(args)).value(QStringLiteral("value")).toInteger(-1);
    }

    bool running() const { return _process && _process->state() != QProcess::NotRunning; }
    // Waits for the end; whether it was a SIGKILL.
    bool waitKilled()
    {
        _process->waitForFinished(-1);
        return _process->exitStatus() == QProcess::CrashExit;
    }
    void quit()
    {
        if (!running())
            return;
        ask(QStringLiteral("quit"));
        _process->waitForFinished(-1);
    }
    QString log() const
    {
        QFile f(_folder + QStringLiteral("/log-") + _letter + QStringLiteral(".txt"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // Restarts the command numbering for a new process of the same member.
    void renumber() { _asked += 1000; }
    int asked() const { return _asked; }

private:
    QString _folder;
    QString _letter;
    int _asked = 0;
    std::unique_ptr<QProcess> _process;
};

// ---- the child side ------------------------------------------------------------------------

JsonObject peerJson(const Device& d)
{
    const SyncAdmissionPeer p = d.asPeer(true);
    return JsonObject{{QStringLiteral("registry_id"), JsonValue(p.deviceId)},
                      {QStringLiteral("local_id"), JsonValue(p.localDeviceId)},
                      {QStringLiteral("key_id"), JsonValue(*p.signingKeyId)},
                      {QStringLiteral("key_generation"), JsonValue(p.keyGeneration)},
                      {QStringLiteral("spki"), JsonValue(QString::fromLatin1(p.signingKeySpkiDer->toBase64()))}};
}

SyncAdmissionPeer peerFrom(const JsonObject& o, bool isAdmin)
{
    SyncAdmissionPeer p;
    p.deviceId = o.value(QStringLiteral("registry_id")).toString();
    p.localDeviceId = o.value(QStringLiteral("local_id")).toString();
    p.signingKeyId = o.value(QStringLiteral("key_id")).toString();
    p.keyGeneration = o.value(QStringLiteral("key_generation")).toInteger();
    p.signingKeySpkiDer = QByteArray::fromBase64(o.value(QStringLiteral("spki")).toString().toLatin1());
    p.isAdmin = isAdmin;
    p.adminEvidence = isAdmin;
    return p;
}

// The roster every member adopts: A, B, C and the attacker's listed identity (F), read from the
// peer files the members wrote.
QList<SyncAdmissionPeer> sharedRoster(const QString& folder)
{
    QList<SyncAdmissionPeer> peers;
    const QString listed = qEnvironmentVariable("HALVYRA_LAN_NS_ROSTER", QStringLiteral("a,b,c,f"));
    for (const QString& letter : listed.split(u',')) {
        std::optional<JsonObject> o;
        waitOn([&] { return (o = readJson(folder + QStringLiteral("/peer-") + letter + QStringLiteral(".json"))).has_value(); });
        peers.append(peerFrom(*o, letter != QLatin1String("c")));  // C is a staff device
    }
    return peers;
}

std::shared_ptr<SecureStorage> fileStorage(const QString& folder, const QString& name)
{
    return std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/secure-") + name + QStringLiteral(".ini"));
}

Device::SecureStorageFor storageIn(const QString& folder)
{
    return [folder](const QString& name) { return fileStorage(folder, name); };
}

// The program's standard LAN configuration: every address, the real ports, the limited
// broadcast address.
LanSyncService::Config standardConfig() { return LanSyncService::Config{}; }

QString createPatient(Device& d, const QString& name, const QString& mobile)
{
    return d.service->patients().createPatient(SyncStoredRow{{QStringLiteral("patient_name"), name},
                                                              {QStringLiteral("mobile_number"), mobile}});
}

QList<int> pagesFrom(const QList<JsonObject>& messages)
{
    QList<int> sizes;
    for (const JsonObject& m : messages)
        if (m.value(QStringLiteral("type")).toString() == QLatin1String("SYNC_EVENT_BATCH"))
            sizes.append(int(m.value(QStringLiteral("sync_batch_v2")).toObject().value(QStringLiteral("events")).toArray().size()));
    return sizes;
}

// The least-work reference's keys, as the parent hands them to both ends (A sends with
// "a", B with "b").
LanSealedFloor::Keys floorKeys(const JsonObject& command, bool sender)
{
    const auto bytes = [&](const char* name) { return QByteArray::fromBase64(command.value(QString::fromLatin1(name)).toString().toLatin1()); };
    return LanSealedFloor::Keys{bytes(sender ? "key_a" : "key_b"), bytes(sender ? "key_b" : "key_a"), bytes("key_mac"),
                                command.value(QStringLiteral("proof")).toString().toLatin1()};
}

int listenOn(int port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    return listener;
}

int connectTo(const QString& address, int port)
{
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    ::inet_pton(AF_INET, address.toLatin1().constData(), &addr.sin_addr);
    ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return sock;
}

constexpr int kFloorPort = 41301;
constexpr qsizetype kFloorChunkBytes = 1 << 20;

// The reference's side of a file transfer that sends: the offer, the fetch it waits for, then
// the file in chunks of 1 MiB as padded base64, each written as it is sealed.
bool floorSendFile(LanSealedFloor& floor, int sock, const QByteArray& file, const QString& hash)
{
    const LanSealedFloor::Write write = LanSealedFloor::socketWrite(sock);
    const QByteArray token = "\"0123456789abcdef0123456789abcdef\"";
    LanSealedFloor::Message offer;
    offer.members = {{"type", "\"FILE_AVAILABLE\""}, {"path", "\"patient_photos/P-BENCH/floor.jpg\""},
                     {"content_hash", '"' + hash.toLatin1() + '"'}, {"size", QByteArray::number(file.size())}, {"token", token}};
    if (!floor.seal(offer, write))
        return false;
    LanSealedFloor::Opened fetch;
    if (!floor.open(LanSealedFloor::socketRead(sock), fetch) || fetch.text("type") != "FILE_FETCH")
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.constData());
    for (qsizetype at = 0, index = 0; at < file.size(); at += kFloorChunkBytes, ++index) {
        const qsizetype size = std::min(kFloorChunkBytes, file.size() - at);
        const qsizetype symbols = LanSealedFloor::base64Length(size);
        LanSealedFloor::Message chunk;
        chunk.members = {{"type", "\"FILE_CHUNK\""}, {"token", token}, {"index", QByteArray::number(index)}, {"data", {}, true},
                         {"last", at + size == file.size() ? "true" : "false"}};
        chunk.bulkLength = symbols;
        // Pieces are whole groups of four symbols but the last.
        chunk.bulk = [&, at, size, symbols](qsizetype offset, char* out, qsizetype n) {
            const qsizetype from = offset / 4 * 3;
            const qsizetype take = offset + n == symbols ? size - from : n / 4 * 3;
            LanSealedFloor::writeBase64(bytes + at + from, take, out);
        };
        if (!floor.seal(chunk, write))
            return false;
    }
    return true;
}

// The side that receives: every chunk's base64 decoded and hashed once its message is opened;
// the time the whole file's hash was found right, or 0.
std::int64_t floorReceiveFile(LanSealedFloor& floor, int sock, const QString& hash)
{
    const LanSealedFloor::Read read = LanSealedFloor::socketRead(sock);
    LanSealedFloor::Opened offer;
    if (!floor.open(read, offer) || offer.text("content_hash") != hash.toLatin1())
        return 0;
    LanSealedFloor::Message fetch;
    fetch.members = {{"type", "\"FILE_FETCH\""}, {"token", QByteArray(offer.value("token").data(), offer.value("token").size())}};
    if (!floor.seal(fetch, LanSealedFloor::socketWrite(sock)))
        return 0;
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    std::vector<unsigned char> data;
    qint64 size = 0;
    for (;;) {
        LanSealedFloor::Opened chunk;
        if (!floor.open(read, chunk) || !LanSealedFloor::readBase64(chunk.text("data"), data))
            break;
        EVP_DigestUpdate(sha, data.data(), data.size());
        size += qint64(data.size());
        if (chunk.value("last") == "true")
            break;
    }
    unsigned char digest[32];
    unsigned int digestSize = 0;
    EVP_DigestFinal_ex(sha, digest, &digestSize);
    EVP_MD_CTX_free(sha);
    const bool right = QByteArray(reinterpret_cast<const char*>(digest), 32).toHex() == hash.toLatin1()
                       && size == offer.value("size").toByteArray().toLongLong();
    return right ? wallMicros() : 0;
}

// A clinic member: its device on the real ports, answering the parent's commands.
void runMember(const QString& folder, const Member& me)
{
    DebugLog::setEnabled(true);
    const QString home = folder + QStringLiteral("/") + me.letter;
    auto clock = std::make_shared<SystemClock>();
    Device device(home, me.identity, clock, storageIn(home));
    writeJson(folder + QStringLiteral("/peer-") + me.letter + QStringLiteral(".json"), peerJson(device));
    const QList<SyncAdmissionPeer> roster = sharedRoster(folder);
    // The floor only rises: each start of a member adopts the next revision.
    std::int64_t revision = 1;
    {
        QFile counter(home + QStringLiteral("/roster-revision"));
        if (counter.open(QIODevice::ReadOnly))
            revision = counter.readAll().toLongLong() + 1;
        counter.close();
        if (counter.open(QIODevice::WriteOnly | QIODevice::Truncate))
            counter.write(QByteArray::number(revision));
    }
    device.adopt(roster, revision);

    // Kill -9 when a chosen reconciliation page arrives, before it is handled.
    const int killOnPage = qEnvironmentVariableIntValue("HALVYRA_LAN_NS_KILL_ON_PAGE");
    std::atomic<int> pages{0};
    // The bench: messages of its own kind counted as they arrive (opened and checked), the time
    // of the last one.
    std::atomic<int> benchMessages{0};
    std::atomic<std::int64_t> benchLastUs{0};
    // Pushed events as they arrive (before they are applied), so that the wait for the last
    // applied one reads the database only once every event is here.
    std::atomic<std::int64_t> syncEvents{0};
    std::int64_t syncEventsArmed = -1;
    device.observed = [&](const JsonObject& m) {
        const QString type = m.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("SYNC_EVENT"))
            ++syncEvents;
        if (killOnPage > 0 && type == QLatin1String("SYNC_EVENT_BATCH") && ++pages == killOnPage)
            TestChildProcess::killSelf();
        if (type == QLatin1String("HARNESS_BENCH")) {
            benchLastUs = wallMicros();
            ++benchMessages;
        }
    };
    std::thread rawReader;
    QByteArray floorFile;
    std::atomic<std::int64_t> rawLastUs{0};
    QList<SyncEventRecord> prepared;
    int scratchCount = 0;
    // The bench's photo: served from memory on one side, taken into memory on the other.
    std::mutex photoMutex;
    SecureBuffer photo;
    QString photoPath;
    QString photoHash;
    std::int64_t photoArrivedUs = 0;
    ClinicalTransportAuthorization authorization{*clock};
    authorization.activateStrict(300s, 1, {});
    device.start(authorization, standardConfig());
    if (me.letter == QLatin1String("a") || me.letter == QLatin1String("b")) {
        LanFileTransfer::Media media;
        media.readServable = [&](const QString& path) -> std::optional<SecureBuffer> {
            std::lock_guard lock(photoMutex);
            if (path != photoPath || photo.size() == 0)
                return std::nullopt;
            return SecureBuffer(photo.view());
        };
        media.wants = [&](const QString& path, const QString& hash) {
            std::lock_guard lock(photoMutex);
            return photo.size() == 0 && path == photoPath && hash == photoHash && photoArrivedUs == 0;
        };
        media.receive = [&](const QString& path, const QString& hash, const SecureBuffer&) {
            std::lock_guard lock(photoMutex);
            if (path != photoPath || hash != photoHash)
                return false;
            photoArrivedUs = wallMicros();
            return true;
        };
        media.queueBackup = [](const QString&, const QString&) {};
        media.present = [&](const QString&) {
            std::lock_guard lock(photoMutex);
            return photoArrivedUs != 0;
        };
        media.contentHash = [&device](QByteArrayView bytes) { return QString::fromLatin1(device.crypto.sha256(bytes).toHex()); };
        device.sync->configureFileMedia(std::move(media));
    }
    QElapsedTimer renewal;
    renewal.start();
    // The gate's renewal at 80 % of the lease's life, so a slow run never lapses by itself
    // (also while a command waits, as for thousands of pushed events to be applied).
    const auto renewIfDue = [&] {
        if (renewal.elapsed() >= 240'000) {
            authorization.renewStrict(300s, 1, {});
            renewal.restart();
        }
    };

    const int first = qEnvironmentVariableIntValue("HALVYRA_LAN_NS_FIRST");
    for (int n = first + 1;; ++n) {
        const QString path = QStringLiteral("%1/cmd-%2-%3.json").arg(folder, me.letter).arg(n);
        std::optional<JsonObject> command;
        waitOn([&] {
            renewIfDue();
            return (command = readJson(path)).has_value();
        });
        const QString op = command->value(QStringLiteral("op")).toString();
        JsonObject answer;
        if (op == QLatin1String("peers")) {
            answer.insert(QStringLiteral("value"), JsonValue(std::int64_t(device.peers())));
        } else if (op == QLatin1String("patients")) {
            const QString prefix = command->value(QStringLiteral("prefix")).toString();
            const std::int64_t count = command->value(QStringLiteral("count")).toInteger();
            for (std::int64_t i = 0; i < count; ++i)
                createPatient(device, count == 1 ? prefix : prefix + QStringLiteral(" %1").arg(i),
                              QStringLiteral("98%1").arg(10000000 + i + (prefix.size() * 1000)));
            answer.insert(QStringLiteral("value"), JsonValue(count));
        } else if (op == QLatin1String("count")) {
            answer.insert(QStringLiteral("value"), JsonValue(device.count(command->value(QStringLiteral("sql")).toString())));
        } else if (op == QLatin1String("search")) {
            answer.insert(QStringLiteral("value"),
                          JsonValue(std::int64_t(ClinicalSearch::query(*device.db(), command->value(QStringLiteral("text")).toString()).hits.size())));
        } else if (op == QLatin1String("dump")) {
            JsonArray rows;
            for (const QString& line : device.column(QStringLiteral(
                     "SELECT patient_number || '|' || patient_name || '|' || COALESCE(mobile_number, '') || '|' || "
                     "COALESCE(updated_at, '') FROM patients ORDER BY patient_number")))
                rows.append(JsonValue(line));
            for (const QString& line : device.column(QStringLiteral(
                     "SELECT entity_type || '|' || entity_id || '|' || version || '|' || COALESCE(payload_hash, '') FROM "
                     "sync_entity_state WHERE entity_type = 'patient' ORDER BY entity_id")))
                rows.append(JsonValue(line));
            answer.insert(QStringLiteral("rows"), JsonValue(rows));
        } else if (op == QLatin1String("history")) {
            // Pages and statuses heard from one peer, in arrival order.
            const QString from = command->value(QStringLiteral("peer")).toString();
            JsonArray statuses;
            for (const JsonObject& s : device.statusesHeard())
                if (s.value(QStringLiteral("peer_device_id")).toString() == from)
                    statuses.append(JsonValue(s));
            answer.insert(QStringLiteral("statuses"), JsonValue(statuses));
            JsonArray sizes;
            for (int size : pagesFrom(device.messages()))
                sizes.append(JsonValue(std::int64_t(size)));
            answer.insert(QStringLiteral("pages"), JsonValue(sizes));
        } else if (op == QLatin1String("lapse")) {
            // The lease ends; LAN notices at its next send.
            authorization.revoke();
            device.sync->p2p().broadcastUpdate(QStringLiteral("sync_pulse"), JsonObject{{QStringLiteral("pulse_id"), JsonValue(QStringLiteral("p1"))}});
            device.lan().runMaintenance();
            answer.insert(QStringLiteral("value"), JsonValue(std::int64_t(device.peers())));
        } else if (op == QLatin1String("renew")) {
            // The next gate pass: a new lease, and the transports started again under it.
            authorization.activateStrict(300s, 1, {});
            renewal.restart();
            device.sync->lanStartup().stop();
            device.sync->lanStartup().start(QStringLiteral("group-1"));
            device.sync->lanStartup().waitIdle();
            answer.insert(QStringLiteral("value"), JsonValue(std::int64_t(device.lan().isRunning() ? 1 : 0)));
        } else if (op == QLatin1String("bench_arm")) {
            benchMessages = 0;
            std::lock_guard lock(device.mutex);
            device.received.clear();
        } else if (op == QLatin1String("bench_send")) {
            const std::int64_t count = command->value(QStringLiteral("count")).toInteger();
            const JsonObject message{{QStringLiteral("type"), JsonValue(QStringLiteral("HARNESS_BENCH"))},
                                     {QStringLiteral("data"), JsonValue(QString(command->value(QStringLiteral("size")).toInteger(), u'Q'))}};
            answer.insert(QStringLiteral("t0"), JsonValue(wallMicros()));
            std::int64_t sent = 0;
            for (std::int64_t i = 0; i < count; ++i)
                sent += device.lan().sendToConnectedPeers(message);
            answer.insert(QStringLiteral("value"), JsonValue(sent));
        } else if (op == QLatin1String("bench_wait")) {
            const std::int64_t count = command->value(QStringLiteral("count")).toInteger();
            waitOn([&] { return benchMessages.load() >= count; });
            answer.insert(QStringLiteral("t1"), JsonValue(benchLastUs.load()));
        } else if (op == QLatin1String("floor_arm")) {
            // The least-work reference receiving: one thread reads and opens `count` messages
            // (or a file transfer) from one socket, the time of the last one.
            const std::int64_t count = command->value(QStringLiteral("count")).toInteger();
            const bool file = command->value(QStringLiteral("kind")).toString() == QLatin1String("photo");
            const QString hash = command->value(QStringLiteral("hash")).toString();
            const int listener = listenOn(kFloorPort);
            rawReader = std::thread([listener, count, file, hash, keys = floorKeys(*command, false), &rawLastUs] {
                const int conn = ::accept(listener, nullptr, nullptr);
                LanSealedFloor floor(keys);
                std::int64_t last = 0;
                if (file) {
                    last = floorReceiveFile(floor, conn, hash);
                } else {
                    const LanSealedFloor::Read read = LanSealedFloor::socketRead(conn);
                    LanSealedFloor::Opened opened;
                    std::int64_t got = 0;
                    while (got < count && floor.open(read, opened) && opened.text("type") == "HARNESS_BENCH")
                        ++got;
                    last = got == count ? wallMicros() : 0;
                }
                if (last == 0)
                    std::cerr << "floor refused: " << floor.error() << std::endl;
                rawLastUs = last;
                ::close(conn);
                ::close(listener);
            });
        } else if (op == QLatin1String("floor_file")) {
            // The reference's file: random bytes, its hash given to the receiver beforehand.
            floorFile = SecureRandom::bytes(command->value(QStringLiteral("bytes")).toInteger());
            answer.insert(QStringLiteral("hash"), JsonValue(QString::fromLatin1(device.crypto.sha256(floorFile).toHex())));
        } else if (op == QLatin1String("floor_send")) {
            // The least-work reference sending: `count` messages of `size` characters, or a file
            // of `size` random bytes, sealed and written by this one thread.
            const std::int64_t count = command->value(QStringLiteral("count")).toInteger();
            const std::int64_t size = command->value(QStringLiteral("size")).toInteger();
            const bool file = command->value(QStringLiteral("kind")).toString() == QLatin1String("photo");
            LanSealedFloor floor(floorKeys(*command, true));
            const QByteArray bytes = file ? floorFile : QByteArray(size, 'Q');
            const QString hash = QString::fromLatin1(device.crypto.sha256(floorFile).toHex());
            answer.insert(QStringLiteral("t0"), JsonValue(wallMicros()));
            const int sock = connectTo(command->value(QStringLiteral("target")).toString(), kFloorPort);
            bool ok = true;
            if (file) {
                ok = floorSendFile(floor, sock, bytes, hash);
            } else {
                LanSealedFloor::Message message;
                message.members = {{"type", "\"HARNESS_BENCH\""}, {"data", {}, true}};
                message.bulkLength = bytes.size();
                message.bulk = [&bytes](qsizetype at, char* out, qsizetype n) { std::memcpy(out, bytes.constData() + at, size_t(n)); };
                const LanSealedFloor::Write write = LanSealedFloor::socketWrite(sock);
                for (std::int64_t i = 0; i < count && ok; ++i)
                    ok = floor.seal(message, write);
            }
            ::close(sock);
            answer.insert(QStringLiteral("value"), JsonValue(ok));
        } else if (op == QLatin1String("raw_arm")) {
            // A plain TCP listener on the same link: reads the given number of bytes.
            const std::int64_t bytes = command->value(QStringLiteral("bytes")).toInteger();
            const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            const int one = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(41300);
            ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            ::listen(listener, 1);
            rawReader = std::thread([listener, bytes, &rawLastUs] {
                const int conn = ::accept(listener, nullptr, nullptr);
                QByteArray buffer(1 << 20, '\0');
                std::int64_t got = 0;
                while (got < bytes) {
                    const ssize_t n = ::read(conn, buffer.data(), size_t(buffer.size()));
                    if (n <= 0)
                        break;
                    got += n;
                }
                rawLastUs = wallMicros();
                ::close(conn);
                ::close(listener);
            });
        } else if (op == QLatin1String("raw_wait")) {
            rawReader.join();
            answer.insert(QStringLiteral("t1"), JsonValue(rawLastUs.load()));
        } else if (op == QLatin1String("raw_send")) {
            const std::int64_t bytes = command->value(QStringLiteral("bytes")).toInteger();
            const QByteArray chunk(1 << 20, 'Q');
            const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(41300);
            ::inet_pton(AF_INET, command->value(QStringLiteral("target")).toString().toLatin1().constData(), &addr.sin_addr);
            answer.insert(QStringLiteral("t0"), JsonValue(wallMicros()));
            ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            std::int64_t sent = 0;
            while (sent < bytes) {
                const ssize_t w = ::write(sock, chunk.constData(), size_t(std::min<std::int64_t>(chunk.size(), bytes - sent)));
                if (w <= 0)
                    break;
                sent += w;
            }
            ::close(sock);
            answer.insert(QStringLiteral("value"), JsonValue(sent));
        } else if (op == QLatin1String("push_prepare")) {
            // This device's own events, committed in a scratch copy of it that runs no LAN, and
            // written to a file for the local reference. The patients are written through the
            // real patient writer in batches of one transaction each (as an import writes them),
            // so that preparing thousands of events does not take a commit apiece.
            const std::int64_t count = command->value(QStringLiteral("count")).toInteger();
            Device scratch(home + QStringLiteral("-scratch-") + QString::number(++scratchCount), me.identity, clock);
            PatientRecords& patients = scratch.service->patients();
            constexpr std::int64_t kBatch = 1000;
            for (std::int64_t start = 0; start < count; start += kBatch) {
                scratch.service->commitPath().commitLocalBatch<int>([&](SyncMutationBatch& batch) {
                    for (std::int64_t i = start; i < std::min(count, start + kBatch); ++i) {
                        // Numbered here, as an import's rows are: the number allocation waits
                        // for the settings, which this open transaction holds.
                        PatientCommit::Options o;
                        o.existingBatch = &batch;
                        const SyncStoredRow row{
                            {QStringLiteral("patient_number"), QString::number(700'000 + scratchCount * 20'000 + i)},
                            {QStringLiteral("patient_name"), QStringLiteral("Bench %1 Patient %2").arg(scratchCount).arg(i)},
                            {QStringLiteral("mobile_number"), QStringLiteral("97%1").arg(10000000 + i)}};
                        if (!patients.commitNormalized(patients.normalize(row, false), o))
                            throw std::runtime_error("bench patient not committed");
                    }
                    return 0;
                });
            }
            prepared = scratch.outboxEvents();
            QSaveFile f(command->value(QStringLiteral("file")).toString());
            f.open(QIODevice::WriteOnly);
            for (const SyncEventRecord& e : prepared)
                f.write(JsonWriter::write(SyncPeerBatchCodec::encodeEventV2(e).value(QStringLiteral("sync_event_v2"))) + '\n');
            f.commit();
            answer.insert(QStringLiteral("value"), JsonValue(std::int64_t(prepared.size())));
        } else if (op == QLatin1String("photo_serve")) {
            // A photo this device serves to peers over the LAN file transfer (random bytes, so
            // nothing compresses it on the way).
            const std::int64_t bytes = command->value(QStringLiteral("bytes")).toInteger();
            std::lock_guard lock(photoMutex);
            photo = SecureBuffer(QByteArrayView(SecureRandom::bytes(bytes)));
            photoPath = command->value(QStringLiteral("path")).toString();
            photoHash = QString::fromLatin1(device.crypto.sha256(photo.view()).toHex());
            answer.insert(QStringLiteral("hash"), JsonValue(photoHash));
        } else if (op == QLatin1String("photo_offer")) {
            answer.insert(QStringLiteral("t0"), JsonValue(wallMicros()));
            device.sync->files()->offerFileData(photoPath, photoHash);
        } else if (op == QLatin1String("photo_want")) {
            std::lock_guard lock(photoMutex);
            photoPath = command->value(QStringLiteral("path")).toString();
            photoHash = command->value(QStringLiteral("hash")).toString();
            photoArrivedUs = 0;
        } else if (op == QLatin1String("photo_wait")) {
            waitOn([&] {
                std::lock_guard lock(photoMutex);
                return photoArrivedUs != 0;
            });
            std::lock_guard lock(photoMutex);
            answer.insert(QStringLiteral("t1"), JsonValue(photoArrivedUs));
        } else if (op == QLatin1String("handshakes")) {
            // Sessions made again and again with the peer at an address: the time from the
            // connect to the session being sealed here, each. Paced under the peer's limit of
            // connections a second from one address.
            const std::int64_t count = command->value(QStringLiteral("count")).toInteger();
            const QHostAddress target(command->value(QStringLiteral("target")).toString());
            JsonArray times;
            quint64 newest = 0;
            for (const LanSyncLink::Session& s : device.lan().connectedSessions())
                newest = std::max(newest, s.id);
            for (std::int64_t i = 0; i < count; ++i) {
                QElapsedTimer pace;
                pace.start();
                QElapsedTimer t;
                t.start();
                device.lan().connectTo(target, LanSyncService::DefaultSessionPort);
                bool sealed = false;
                while (!sealed && t.elapsed() < 15'000) {
                    for (const LanSyncLink::Session& s : device.lan().connectedSessions()) {
                        if (s.id > newest) {
                            newest = s.id;
                            sealed = true;
                        }
                    }
                    if (!sealed)
                        std::this_thread::sleep_for(200us);
                }
                times.append(JsonValue(sealed ? double(t.nsecsElapsed()) / 1e6 : -1.0));
                while (pace.elapsed() < 150)
                    std::this_thread::sleep_for(1ms);
            }
            answer.insert(QStringLiteral("ms"), JsonValue(times));
        } else if (op == QLatin1String("push")) {
            answer.insert(QStringLiteral("t0"), JsonValue(QDateTime::currentMSecsSinceEpoch()));
            answer.insert(QStringLiteral("value"), JsonValue(std::int64_t(device.lan().broadcastCommittedSyncEvents(prepared))));
        } else if (op == QLatin1String("push_arm")) {
            syncEventsArmed = syncEvents.load();
        } else if (op == QLatin1String("wait_count")) {
            const QString sql = command->value(QStringLiteral("sql")).toString();
            const std::int64_t count = command->value(QStringLiteral("count")).toInteger();
            // A count of the table every few milliseconds while the events are applied would
            // compete with the apply itself (the reference applies with nobody reading).
            // Events that came another way (a reconciliation page) are seen by the count,
            // read every half second meanwhile.
            if (syncEventsArmed >= 0) {
                int ticks = 0;
                waitOn([&] {
                    renewIfDue();
                    return syncEvents.load() - syncEventsArmed >= count || (++ticks % 100 == 0 && device.count(sql) >= count);
                });
            }
            syncEventsArmed = -1;
            // Once they are all here the table is counted every 100 ms, not at every 5 ms turn:
            // a count of the encrypted table is a scan on the one SQL thread the apply runs on.
            int turns = 0;
            waitOn([&] {
                renewIfDue();
                return ++turns % 20 == 1 && device.count(sql) >= count;
            });
            answer.insert(QStringLiteral("t1"), JsonValue(QDateTime::currentMSecsSinceEpoch()));
        } else if (op == QLatin1String("local_apply")) {
            // The same events applied on a fresh copy of this device from the file, one
            // applySyncEvent each.
            Device fresh(home + QStringLiteral("-fresh-") + QString::number(++scratchCount), me.identity, clock);
            fresh.adopt(roster, 1);
            QList<SyncEventRecord> events;
            QFile f(command->value(QStringLiteral("file")).toString());
            f.open(QIODevice::ReadOnly);
            for (const QByteArray& line : f.readAll().split('\n'))
                if (!line.isEmpty())
                    events.append(SyncEventCodec::decodeV2(JsonReader::read(line).value, QSet<QString>{kTenant}));
            QElapsedTimer timer;
            timer.start();
            for (const SyncEventRecord& e : events)
                fresh.service->inboundApply().applySyncEvent(
                    e, SyncInboundQuarantine::writer(e.id(), kTenant, QStringLiteral("lan:bench:") + e.id(), QStringLiteral("lan"),
                                                     [clock] { return clock->now(); }));
            answer.insert(QStringLiteral("ms"), JsonValue(std::int64_t(timer.elapsed())));
            answer.insert(QStringLiteral("value"),
                          JsonValue(fresh.count(QStringLiteral("SELECT COUNT(*) FROM patients"))));
        } else if (op == QLatin1String("quit")) {
            device.stop();
            writeJson(QStringLiteral("%1/ans-%2-%3.json").arg(folder, me.letter).arg(n), answer);
            return;
        }
        writeJson(QStringLiteral("%1/ans-%2-%3.json").arg(folder, me.letter).arg(n), answer);
    }
}

// Writes raw bytes to a member's session port and reports whether the member closed the
// connection (it never answers a bad frame).
bool closedAfter(const QString& address, const QByteArray& bytes)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress(address), LanSyncService::DefaultSessionPort);
    if (!s.waitForConnected(-1))
        return false;
    s.write(bytes);
    s.flush();
    s.waitForBytesWritten(-1);
    while (s.state() == QAbstractSocket::ConnectedState)
        s.waitForReadyRead(200) ? (void)s.readAll() : (void)0;
    return true;
}

// The attacker: a device with its own (unlisted) key and the right code; a listed key with
// another code; a length over the limit; a truncated frame; a flood of connects.
void runAttacker(const QString& folder, const Member& me)
{
    DebugLog::setEnabled(true);
    auto clock = std::make_shared<SystemClock>();
    const QString home = folder + QStringLiteral("/e");
    Device unlisted(home, me.identity, clock, storageIn(home));
    Device listed(home + QStringLiteral("-f"), kListedStranger, clock, storageIn(home + QStringLiteral("-f")));
    listed.service->saveSetting(QStringLiteral("clinic_code"), QStringLiteral("ANOTHER-CODE"));
    writeJson(folder + QStringLiteral("/peer-f.json"), peerJson(listed));
    const QList<SyncAdmissionPeer> roster = sharedRoster(folder);
    unlisted.adopt(roster, 1);
    listed.adopt(roster, 1);
    ClinicalTransportAuthorization authorization{*clock};
    authorization.activateStrict(300s, 1, {});

    for (int n = 1;; ++n) {
        const QString path = QStringLiteral("%1/cmd-e-%2.json").arg(folder).arg(n);
        std::optional<JsonObject> command;
        waitOn([&] { return (command = readJson(path)).has_value(); });
        const QString op = command->value(QStringLiteral("op")).toString();
        const QString target = command->value(QStringLiteral("target")).toString();
        JsonObject answer;
        auto config = [] {
            LanSyncService::Config c;
            c.sessionPort = 0;  // the attacker dials; it does not listen on the standard ports
            c.discoveryPort = 0;
            c.discoveryTargets.clear();
            return c;
        };
        if (op == QLatin1String("unlisted")) {
            unlisted.start(authorization, config());
            unlisted.lan().connectTo(QHostAddress(target), LanSyncService::DefaultSessionPort);
            answer.insert(QStringLiteral("value"), JsonValue(std::int64_t(unlisted.peers())));
        } else if (op == QLatin1String("wrong_code")) {
            // It dials the target, and announces itself on the real ports so that the members
            // dial it too (then they check its proof themselves).
            Device& d = listed;
            d.start(authorization, standardConfig());
            d.lan().connectTo(QHostAddress(target), LanSyncService::DefaultSessionPort);
            answer.insert(QStringLiteral("value"), JsonValue(std::int64_t(d.peers())));
        } else if (op == QLatin1String("peers_then_stop")) {
            answer.insert(QStringLiteral("value"), JsonValue(std::int64_t(unlisted.peers() + listed.peers())));
            unlisted.stop();
            listed.stop();
        } else if (op == QLatin1String("length")) {
            const quint32 big = qToBigEndian<quint32>(10'485'761);
            answer.insert(QStringLiteral("value"), JsonValue(closedAfter(target, QByteArray(reinterpret_cast<const char*>(&big), 4))));
        } else if (op == QLatin1String("truncated")) {
            const quint32 len = qToBigEndian<quint32>(200);
            answer.insert(QStringLiteral("value"),
                          JsonValue(closedAfter(target, QByteArray(reinterpret_cast<const char*>(&len), 4) + QByteArray("{\"type\":\"HEL"))));
        } else if (op == QLatin1String("replay")) {
            // Bytes a member sent on the bridge, sent again as if new (optionally one bit flipped).
            QByteArray bytes = QByteArray::fromBase64(command->value(QStringLiteral("bytes")).toString().toLatin1());
            const std::int64_t flip = command->value(QStringLiteral("flip")).toInteger(-1);
            if (flip >= 0 && flip < bytes.size())
                bytes[qsizetype(flip)] = char(bytes[qsizetype(flip)] ^ 0x04);
            answer.insert(QStringLiteral("value"), JsonValue(closedAfter(target, bytes)));
        } else if (op == QLatin1String("flood")) {
            // 200 connects within about a second: how many the member dropped at once.
            std::vector<std::unique_ptr<QTcpSocket>> sockets;
            QElapsedTimer timer;
            timer.start();
            for (int i = 0; i < 200; ++i) {
                sockets.push_back(std::make_unique<QTcpSocket>());
                sockets.back()->connectToHost(QHostAddress(target), LanSyncService::DefaultSessionPort);
                std::this_thread::sleep_for(4ms);
                QCoreApplication::processEvents();
            }
            for (auto& s : sockets)
                s->waitForConnected(-1);
            // Each dropped socket ends (the member aborts it); the admitted ones stay open until
            // closed here.
            waitOn([&] {
                int ended = 0;
                for (auto& s : sockets) {
                    s->waitForReadyRead(1);
                    ended += s->state() != QAbstractSocket::ConnectedState;
                }
                return ended >= 150;
            });
            int ended = 0;
            for (auto& s : sockets)
                ended += s->state() != QAbstractSocket::ConnectedState;
            answer.insert(QStringLiteral("value"), JsonValue(std::int64_t(ended)));
            answer.insert(QStringLiteral("ms"), JsonValue(std::int64_t(timer.elapsed())));
        } else if (op == QLatin1String("quit")) {
            writeJson(QStringLiteral("%1/ans-e-%2.json").arg(folder).arg(n), answer);
            return;
        }
        writeJson(QStringLiteral("%1/ans-e-%2.json").arg(folder).arg(n), answer);
    }
}

// Records every frame on the bridge until the stop file appears: the capture, as pcap.
void runCapture(const QString& folder)
{
    const int fd = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    ASSERT_GE(fd, 0);
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = int(if_nametoindex("br0"));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    // Promiscuous: the bridge hands its own interface only what is meant for it otherwise, not
    // what it forwards between the members.
    packet_mreq promiscuous{};
    promiscuous.mr_ifindex = where.sll_ifindex;
    promiscuous.mr_type = PACKET_MR_PROMISC;
    ASSERT_EQ(::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous), 0);
    QFile out(folder + QStringLiteral("/bridge.pcap"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    const quint32 header[] = {0xa1b2c3d4, 0x00040002, 0, 0, 262144, 1};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    writeJson(folder + QStringLiteral("/capture-ready.json"), {});
    QByteArray buffer(262144, '\0');
    while (!QFile::exists(folder + QStringLiteral("/capture-stop"))) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer.data(), size_t(buffer.size()), 0);
        if (n <= 0)
            continue;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const quint32 record[] = {quint32(std::chrono::duration_cast<std::chrono::seconds>(now).count()),
                                  quint32(std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1'000'000),
                                  quint32(n), quint32(n)};
        out.write(reinterpret_cast<const char*>(record), sizeof record);
        out.write(buffer.constData(), n);
        out.flush();  // read while the capture runs
    }
    out.close();
    ::close(fd);
}

// ---- reading the capture -------------------------------------------------------------------

struct CaptureSummary {
    int discoveryDatagrams = 0;
    int otherUdp = 0;
    int sessionSegments = 0;  // TCP to or from the session port
    qint64 sessionBytes = 0;
    int otherTcp = 0;
    int otherIp = 0;  // ICMP and the like
    QStringList found;  // forbidden texts seen
    QByteArray firstInitiatorStream;  // the bytes the first connection's dialler sent, in order
};

CaptureSummary readCapture(const QString& path, const QList<std::pair<QString, QByteArray>>& forbidden)
{
    CaptureSummary s;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return s;
    const QByteArray all = f.readAll();
    qsizetype at = 24;
    std::optional<std::pair<quint32, quint16>> firstFlow;  // source address and port
    QMap<quint32, QByteArray> firstSegments;               // by sequence number
    QSet<QString> seen;
    while (at + 16 <= all.size()) {
        quint32 record[4];
        memcpy(record, all.constData() + at, sizeof record);
        at += 16;
        const QByteArray frame = all.mid(at, record[2]);
        at += record[2];
        for (const auto& [name, bytes] : forbidden)
            if (!bytes.isEmpty() && frame.contains(bytes))
                seen.insert(name);
        if (frame.size() < 14 + 20)
            continue;
        const quint16 etherType = quint16((uchar(frame[12]) << 8) | uchar(frame[13]));
        if (etherType != 0x0800)
            continue;  // ARP, IPv6 neighbour discovery
        const uchar* ip = reinterpret_cast<const uchar*>(frame.constData() + 14);
        const int ihl = (ip[0] & 0x0f) * 4;
        const int total = (ip[2] << 8) | ip[3];
        if (ihl < 20 || total < ihl || total > frame.size() - 14)
            continue;
        const uchar proto = ip[9];
        quint32 src;
        memcpy(&src, ip + 12, 4);
        const uchar* l4 = ip + ihl;
        const int l4Len = total - ihl;
        if (proto == 17 && l4Len >= 8) {
            const int dport = (l4[2] << 8) | l4[3];
            const QByteArray payload(reinterpret_cast<const char*>(l4 + 8), l4Len - 8);
            if (dport == LanSyncService::DefaultDiscoveryPort && payload.startsWith("CLINIC_SYNC_V1|"))
                ++s.discoveryDatagrams;
            else
                ++s.otherUdp;
        } else if (proto == 6 && l4Len >= 20) {
            const quint16 sport = quint16((l4[0] << 8) | l4[1]);
            const quint16 dport = quint16((l4[2] << 8) | l4[3]);
            const int dataOffset = (l4[12] >> 4) * 4;
            if (dataOffset < 20 || dataOffset > l4Len)
                continue;
            if (sport != LanSyncService::DefaultSessionPort && dport != LanSyncService::DefaultSessionPort) {
                ++s.otherTcp;
                continue;
            }
            ++s.sessionSegments;
            const QByteArray payload(reinterpret_cast<const char*>(l4 + dataOffset), l4Len - dataOffset);
            s.sessionBytes += payload.size();
            if (dport == LanSyncService::DefaultSessionPort) {
                const bool syn = l4[13] & 0x02;
                if (!firstFlow && syn)
                    firstFlow = std::make_pair(src, sport);
                quint32 seq;
                memcpy(&seq, l4 + 4, 4);
                if (firstFlow && firstFlow->first == src && firstFlow->second == sport && !payload.isEmpty())
                    firstSegments.insert(ntohl(seq), payload);
            }
        } else {
            ++s.otherIp;
        }
    }
    for (const QByteArray& part : std::as_const(firstSegments))
        s.firstInitiatorStream += part;
    s.found = QStringList(seen.begin(), seen.end());
    return s;
}

// The frames of the start of a stream: each 4-byte length and its body.
QList<QByteArray> framesOf(const QByteArray& stream, int count)
{
    QList<QByteArray> frames;
    qsizetype at = 0;
    while (frames.size() < count && at + 4 <= stream.size()) {
        const quint32 len = qFromBigEndian<quint32>(stream.constData() + at);
        if (at + 4 + qsizetype(len) > stream.size())
            break;
        frames.append(stream.mid(at, 4 + len));
        at += 4 + len;
    }
    return frames;
}

}  // namespace

TEST(LanNamespaceHarness, ThreeDevicesOnABridgeSyncAndRefuseAnAttacker)
{
    const QString role = TestChildProcess::role();
    const QString folder = qEnvironmentVariable("HALVYRA_LAN_NS_DIR");
    if (role.startsWith(kRolePrefix))
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a child never outlives the test that drives it
    if (role == kRolePrefix + QStringLiteral("capture"))
        return runCapture(folder);
    if (role == kRolePrefix + QStringLiteral("e"))
        return runAttacker(folder, kMembers[3]);
    for (const Member& m : kMembers)
        if (role == kRolePrefix + m.letter)
            return runMember(folder, m);
    if (!role.isEmpty())
        GTEST_SKIP() << "another child's test";
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";

    BridgeNamespaces ns;
    if (const QString failed = ns.setUp(kMembers); !failed.isEmpty())
        GTEST_SKIP() << "network namespaces unavailable: " << failed.toStdString();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString shared = dir.path();

    // The capture of the bridge, from before the first datagram.
    Child capture(shared, QStringLiteral("capture"));
    capture.start(ns.hub());
    waitOn([&] { return QFile::exists(shared + QStringLiteral("/capture-ready.json")) || !capture.running(); });
    ASSERT_TRUE(capture.running()) << capture.log().toStdString();

    Child a(shared, QStringLiteral("a"));
    Child b(shared, QStringLiteral("b"));
    Child c(shared, QStringLiteral("c"));
    Child e(shared, QStringLiteral("e"));
    QElapsedTimer sinceStart;
    sinceStart.start();
    e.start(ns.of(QStringLiteral("e")));
    a.start(ns.of(QStringLiteral("a")));
    b.start(ns.of(QStringLiteral("b")));
    c.start(ns.of(QStringLiteral("c")));

    // 1. Discovery: each count reaches 2.
    for (Child* member : {&a, &b, &c})
        waitOn([&] { return member->number(QStringLiteral("peers")) == 2 || !member->running(); });
    const qint64 discoveredMs = sinceStart.elapsed();
    std::cout << "[ figures  ] every peer count 2 after " << discoveredMs << " ms from the start of the processes" << std::endl;
    for (Child* member : {&a, &b, &c})
        ASSERT_EQ(member->number(QStringLiteral("peers")), 2) << member->log().toStdString();

    // 2. C is off while A commits 250 patients; C comes back and is killed when the second page
    // arrives; after the next start reconciliation completes: no gap, no duplicate.
    c.quit();
    waitOn([&] { return a.number(QStringLiteral("peers")) == 1 && b.number(QStringLiteral("peers")) == 1; });
    ASSERT_EQ(a.number(QStringLiteral("patients"), {{QStringLiteral("prefix"), JsonValue(QStringLiteral("Catchup Patient"))}, {QStringLiteral("count"), JsonValue(std::int64_t(250))}}), 250);
    c.renumber();
    c.start(ns.of(QStringLiteral("c")), {{QStringLiteral("HALVYRA_LAN_NS_KILL_ON_PAGE"), QStringLiteral("2")},
                                          {QStringLiteral("HALVYRA_LAN_NS_FIRST"), QString::number(c.asked())}});
    EXPECT_TRUE(c.waitKilled());
    c.renumber();
    c.start(ns.of(QStringLiteral("c")), {{QStringLiteral("HALVYRA_LAN_NS_FIRST"), QString::number(c.asked())}});
    JsonObject history;
    waitOn([&] {
        history = c.ask(QStringLiteral("history"), {{QStringLiteral("peer"), JsonValue(kMembers[0].identity.localId)}});
        return !history.value(QStringLiteral("statuses")).toArray().isEmpty() || !c.running();
    });
    const JsonArray statuses = history.value(QStringLiteral("statuses")).toArray();
    ASSERT_FALSE(statuses.isEmpty()) << c.log().toStdString();
    const JsonObject status = statuses.at(0).toObject();
    EXPECT_EQ(status.value(QStringLiteral("status")).toString(), QStringLiteral("complete"));
    EXPECT_EQ(status.value(QStringLiteral("exact_envelope_unavailable")).toInteger(), 0);
    QList<std::int64_t> pages;
    for (const JsonValue& v : history.value(QStringLiteral("pages")).toArray())
        pages.append(v.toInteger());
    EXPECT_EQ(pages, (QList<std::int64_t>{100, 100, 50}));
    const auto patientsOf = [](Child& m) { return m.number(QStringLiteral("count"), {{QStringLiteral("sql"), JsonValue(QStringLiteral("SELECT COUNT(*) FROM patients"))}}); };
    waitOn([&] { return patientsOf(c) == 250; });

    // 3. Push: A registers a patient; B and C find it.
    const auto quarantineRows = [](Child& m) { return m.number(QStringLiteral("count"), {{QStringLiteral("sql"), JsonValue(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine"))}}); };
    QElapsedTimer pushed;
    pushed.start();
    ASSERT_EQ(a.number(QStringLiteral("patients"), {{QStringLiteral("prefix"), JsonValue(kPatientName)}, {QStringLiteral("count"), JsonValue(std::int64_t(1))}}), 1);
    for (Child* member : {&b, &c})
        waitOn([&] { return member->number(QStringLiteral("search"), {{QStringLiteral("text"), JsonValue(QStringLiteral("Meera"))}}) == 1; });
    std::cout << "[ figures  ] A's patient found in B's and C's search after " << pushed.elapsed() << " ms" << std::endl;
    for (Child* member : {&a, &b, &c})
        EXPECT_EQ(quarantineRows(*member), 0);

    // 4. The attacker, against A.
    const JsonObject atA{{QStringLiteral("target"), JsonValue(kMembers[0].address)}};
    const auto logHas = [](Child& m, const QString& code, int times = 1) { return m.log().count(code) >= times; };
    e.ask(QStringLiteral("unlisted"), atA);
    waitOn([&] { return logHas(a, QStringLiteral("[lan_handshake_unknown_peer]")); });
    e.ask(QStringLiteral("wrong_code"), atA);
    waitOn([&] { return logHas(a, QStringLiteral("[lan_handshake_proof]")) && logHas(e, QStringLiteral("[lan_handshake_proof]")); });
    EXPECT_EQ(e.number(QStringLiteral("peers_then_stop")), 0);
    EXPECT_EQ(e.ask(QStringLiteral("length"), atA).value(QStringLiteral("value")).toBool(), true);
    waitOn([&] { return logHas(a, QStringLiteral("[lan_frame_length]")); });
    EXPECT_EQ(e.ask(QStringLiteral("truncated"), atA).value(QStringLiteral("value")).toBool(), true);
    waitOn([&] { return logHas(a, QStringLiteral("[lan_handshake_timeout]")); });
    const JsonObject flood = e.ask(QStringLiteral("flood"), atA);
    std::cout << "[ figures  ] 200 connects in " << flood.value(QStringLiteral("ms")).toInteger() << " ms: "
              << flood.value(QStringLiteral("value")).toInteger() << " dropped at once" << std::endl;
    EXPECT_GE(flood.value(QStringLiteral("value")).toInteger(), 150);

    // A replay of the first session's opening bytes from the capture (HELLO, then CONFIRM
    // signed over another nonce), whole and with one bit flipped.
    {
        std::ofstream(QString(shared + QStringLiteral("/capture-peek")).toStdString());
        const CaptureSummary early = readCapture(shared + QStringLiteral("/bridge.pcap"), {});
        const QList<QByteArray> frames = framesOf(early.firstInitiatorStream, 3);
        ASSERT_GE(frames.size(), 2);
        const QByteArray replay = frames[0] + frames[1];
        // The responder of that first session: A's lower id dials, so the target is B or C; both
        // refuse the replay the same way. Replay it at B.
        const JsonObject atB{{QStringLiteral("target"), JsonValue(kMembers[1].address)},
                             {QStringLiteral("bytes"), JsonValue(QString::fromLatin1(replay.toBase64()))}};
        const int before = b.log().count(QStringLiteral("connection closed"));
        EXPECT_TRUE(e.ask(QStringLiteral("replay"), atB).value(QStringLiteral("value")).toBool());
        JsonObject flipped = atB;
        flipped.insert(QStringLiteral("flip"), JsonValue(std::int64_t(frames[0].size() + frames[1].size() - 20)));
        EXPECT_TRUE(e.ask(QStringLiteral("replay"), flipped).value(QStringLiteral("value")).toBool());
        waitOn([&] { return b.log().count(QStringLiteral("connection closed")) >= before + 2; });
    }
    // Nothing was admitted or applied, and the members still hold their sessions.
    for (Child* member : {&a, &b, &c}) {
        EXPECT_EQ(member->number(QStringLiteral("peers")), 2);
        EXPECT_EQ(member->number(QStringLiteral("count"), {{QStringLiteral("sql"), JsonValue(QStringLiteral("SELECT COUNT(*) FROM patients"))}}), 251);
        EXPECT_EQ(quarantineRows(*member), 0);
    }

    // 5. B's lease lapses: LAN stops at its next send, and the next pass brings it back.
    EXPECT_EQ(b.number(QStringLiteral("lapse")), 0);
    for (Child* member : {&a, &c})
        waitOn([&] { return member->number(QStringLiteral("peers")) == 1; });
    EXPECT_EQ(b.number(QStringLiteral("peers")), 0);
    EXPECT_EQ(b.number(QStringLiteral("renew")), 1);
    for (Child* member : {&a, &b, &c})
        waitOn([&] { return member->number(QStringLiteral("peers")) == 2; });

    // 6. Every member holds the same records, each once, and nothing was refused.
    waitOn([&] { return patientsOf(c) == 251; });
    const auto dump = [](Child& m) {
        QStringList rows;
        const JsonObject answer = m.ask(QStringLiteral("dump"));
        for (const JsonValue& v : answer.value(QStringLiteral("rows")).toArray())
            rows.append(v.toString());
        return rows;
    };
    const QStringList dumpA = dump(a);
    EXPECT_EQ(dumpA.size(), 2 * 251);
    EXPECT_EQ(dump(c), dumpA);
    EXPECT_EQ(dump(b), dumpA);
    EXPECT_EQ(c.number(QStringLiteral("count"), {{QStringLiteral("sql"), JsonValue(QStringLiteral("SELECT COUNT(DISTINCT patient_name) FROM patients"))}}), 251);
    for (Child* member : {&a, &b, &c})
        EXPECT_EQ(quarantineRows(*member), 0) << "a relayed event was refused";

    for (Child* member : {&a, &b, &c, &e})
        member->quit();

    // 7. The capture: only discovery datagrams and the session port, and neither the clinic
    // code, its proof nor a patient's name in any frame.
    std::ofstream(QString(shared + QStringLiteral("/capture-stop")).toStdString());
    capture.waitKilled();
    PointyCastleProtocolV2Crypto crypto;
    const SecureBuffer clinicKey = LanHandshake::clinicKey(crypto, kCode);
    const QByteArray proof = LanHandshake::staticProof(crypto, clinicKey);
    const CaptureSummary seen = readCapture(shared + QStringLiteral("/bridge.pcap"),
                                            {{QStringLiteral("clinic code"), kCode.toUtf8()},
                                             {QStringLiteral("proof"), proof},
                                             {QStringLiteral("proof (base64)"), proof.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)},
                                             {QStringLiteral("patient name"), kPatientName.toUtf8()},
                                             {QStringLiteral("patient name (catch-up)"), QByteArrayLiteral("Catchup Patient")},
                                             {QStringLiteral("a record type"), QByteArrayLiteral("patient_name")},
                                             {QStringLiteral("a sync message"), QByteArrayLiteral("SYNC_EVENT")}});
    std::cout << "[ figures  ] capture: " << seen.discoveryDatagrams << " discovery datagrams, " << seen.sessionSegments
              << " session segments (" << seen.sessionBytes << " bytes), other UDP " << seen.otherUdp << ", other TCP "
              << seen.otherTcp << ", other IP " << seen.otherIp << std::endl;
    EXPECT_GT(seen.discoveryDatagrams, 0);
    EXPECT_GT(seen.sessionSegments, 0);
    EXPECT_EQ(seen.otherUdp, 0);
    EXPECT_EQ(seen.otherTcp, 0);
    EXPECT_EQ(seen.found, QStringList());
    // Nor in any member's log.
    for (Child* member : {&a, &b, &c, &e}) {
        EXPECT_FALSE(member->log().contains(kCode));
        EXPECT_FALSE(member->log().contains(kPatientName));
    }
}

// Figures, not checks (HALVYRA_LAN_NS_BENCH=1; rounds with HALVYRA_LAN_NS_ROUNDS, default 3):
// between A and B in their namespaces, sealed 1 MiB and 7 MiB messages beside a raw TCP copy of
// the same bytes, and 10,000 pushed patient events (HALVYRA_LAN_NS_EVENTS) beside the same
// events applied on a fresh device from a file, in alternating rounds.
TEST(LanNamespaceHarness, BenchSealedFramesAndPushBesideTheirReferences)
{
    const QString role = TestChildProcess::role();
    const QString folder = qEnvironmentVariable("HALVYRA_LAN_NS_DIR");
    if (role.startsWith(kRolePrefix))
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const Member& m : kMembers)
        if (role == kRolePrefix + m.letter + QStringLiteral("-bench"))
            return runMember(folder, m);
    if (!role.isEmpty())
        GTEST_SKIP() << "another child's test";
    if (qEnvironmentVariableIntValue("HALVYRA_LAN_NS_BENCH") != 1)
        GTEST_SKIP() << "a bench: HALVYRA_LAN_NS_BENCH=1";
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";
    const QList<Member> pair{kMembers[0], kMembers[1]};
    BridgeNamespaces ns;
    if (const QString failed = ns.setUp(pair); !failed.isEmpty())
        GTEST_SKIP() << "network namespaces unavailable: " << failed.toStdString();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString shared = dir.path();
    Child a(shared, QStringLiteral("a"));
    Child b(shared, QStringLiteral("b"));
    const QList<std::pair<QString, QString>> env{{QStringLiteral("HALVYRA_LAN_NS_ROSTER"), QStringLiteral("a,b")}};
    a.start(ns.of(QStringLiteral("a")), env, QString::fromLatin1(kBenchName), QStringLiteral("-bench"));
    b.start(ns.of(QStringLiteral("b")), env, QString::fromLatin1(kBenchName), QStringLiteral("-bench"));
    for (Child* member : {&a, &b})
        waitOn([&] { return member->number(QStringLiteral("peers")) == 1 || !member->running(); });
    ASSERT_EQ(a.number(QStringLiteral("peers")), 1) << a.log().toStdString();

    const int rounds = std::max(1, qEnvironmentVariableIntValue("HALVYRA_LAN_NS_ROUNDS") ? qEnvironmentVariableIntValue("HALVYRA_LAN_NS_ROUNDS") : 3);
    // Which parts run (HALVYRA_LAN_NS_PARTS, a comma list; all by default).
    const QStringList parts = qEnvironmentVariable("HALVYRA_LAN_NS_PARTS", QStringLiteral("frames,photo,push,handshakes")).split(u',');
    // Times in microseconds for the frames, the photo and their raw copies: each from the
    // sender's first step (before its first seal, before the raw copy's connect) to the
    // receiver's last (the last message opened and handed on, the last raw byte read).
    const auto mbps = [](std::int64_t bytes, std::int64_t us) { return us > 0 ? double(bytes) / 1048576.0 / (double(us) / 1e6) : 0.0; };
    const auto ms = [](std::int64_t us) { return double(us) / 1000.0; };
    // A raw TCP copy of `bytes` from A to B over the same link: its rate, the median of five
    // copies (a single copy of a few megabytes swings tenfold on a busy machine); the slowest
    // and fastest of them are printed beside it.
    const auto rawCopy = [&](std::int64_t bytes, std::int64_t& us) {
        QList<std::int64_t> times;
        for (int i = 0; i < 5; ++i) {
            b.ask(QStringLiteral("raw_arm"), {{QStringLiteral("bytes"), JsonValue(bytes)}});
            const std::int64_t r0 = a.ask(QStringLiteral("raw_send"), {{QStringLiteral("bytes"), JsonValue(bytes)}, {QStringLiteral("target"), JsonValue(kMembers[1].address)}}).value(QStringLiteral("t0")).toInteger();
            times.append(std::max<std::int64_t>(1, b.ask(QStringLiteral("raw_wait")).value(QStringLiteral("t1")).toInteger() - r0));
        }
        std::sort(times.begin(), times.end());
        us = times[2];
        std::cout << "[ bench    ]   raw copies of " << bytes << " bytes: " << mbps(bytes, times.last()) << " to "
                  << mbps(bytes, times.first()) << " MiB/s" << std::endl;
        return mbps(bytes, us);
    };
    // The least-work reference (one thread a side, OpenSSL, the vector base64url) over its own
    // socket between the same two namespaces: its time from the sender's connect to the last
    // message opened on the receiver (a file: its hash found right), or 0 when it failed.
    JsonObject floorArgs{{QStringLiteral("key_a"), JsonValue(QString::fromLatin1(SecureRandom::bytes(32).toBase64()))},
                         {QStringLiteral("key_b"), JsonValue(QString::fromLatin1(SecureRandom::bytes(32).toBase64()))},
                         {QStringLiteral("key_mac"), JsonValue(QString::fromLatin1(SecureRandom::bytes(32).toBase64()))},
                         {QStringLiteral("proof"), JsonValue(QString::fromLatin1(SecureRandom::bytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)))},
                         {QStringLiteral("target"), JsonValue(kMembers[1].address)}};
    const auto floorRun = [&](const QString& kind, std::int64_t count, std::int64_t size, const QString& hash) -> std::int64_t {
        JsonObject args = floorArgs;
        args.insert(QStringLiteral("kind"), JsonValue(kind));
        args.insert(QStringLiteral("count"), JsonValue(count));
        args.insert(QStringLiteral("size"), JsonValue(size));
        args.insert(QStringLiteral("hash"), JsonValue(hash));
        b.ask(QStringLiteral("floor_arm"), args);
        const JsonObject sent = a.ask(QStringLiteral("floor_send"), args);
        const std::int64_t t1 = b.ask(QStringLiteral("raw_wait")).value(QStringLiteral("t1")).toInteger();
        return sent.value(QStringLiteral("value")).toBool() && t1 > 0 ? std::max<std::int64_t>(1, t1 - sent.value(QStringLiteral("t0")).toInteger()) : 0;
    };
    const auto median = [](QList<double> values) {
        std::sort(values.begin(), values.end());
        return values.isEmpty() ? 0.0 : values[values.size() / 2];
    };
    for (const auto& [size, count] : {std::make_pair(std::int64_t(1) << 20, std::int64_t(16)), std::make_pair(std::int64_t(7) << 20, std::int64_t(3))}) {
        if (!parts.contains(QStringLiteral("frames")))
            break;
        QList<double> ratios;
        QList<double> floorRatios;
        for (int r = 0; r < rounds; ++r) {
            b.ask(QStringLiteral("bench_arm"));
            const std::int64_t t0 = a.ask(QStringLiteral("bench_send"), {{QStringLiteral("count"), JsonValue(count)}, {QStringLiteral("size"), JsonValue(size)}}).value(QStringLiteral("t0")).toInteger();
            const std::int64_t t1 = b.ask(QStringLiteral("bench_wait"), {{QStringLiteral("count"), JsonValue(count)}}).value(QStringLiteral("t1")).toInteger();
            const std::int64_t floorUs = floorRun(QStringLiteral("frames"), count, size, {});
            std::int64_t rawUs = 0;
            const double raw = rawCopy(size * count, rawUs);
            const double sealed = mbps(size * count, t1 - t0);
            const double floor = mbps(size * count, floorUs);
            ratios.append(raw > 0 ? sealed / raw : 0);
            floorRatios.append(raw > 0 ? floor / raw : 0);
            std::cout << "[ bench    ] " << (size >> 20) << " MiB x" << count << " round " << r << ": sealed " << sealed
                      << " MiB/s (" << ms(t1 - t0) << " ms), least-work reference " << floor << " MiB/s (" << ms(floorUs)
                      << " ms), raw TCP " << raw << " MiB/s (" << ms(rawUs) << " ms), ratio " << ratios.last()
                      << ", reference/raw " << floorRatios.last() << std::endl;
        }
        std::cout << "[ bench    ] " << (size >> 20) << " MiB reference/raw median " << median(floorRatios) << std::endl;
        std::cout << "[ bench    ] " << (size >> 20) << " MiB sealed/raw median " << median(ratios) << std::endl;
    }

    // A 12 MiB photo through the LAN file transfer (offer, fetch, twelve 1 MiB chunks, the size
    // and hash checked on arrival) beside a raw copy of the same number of bytes.
    if (parts.contains(QStringLiteral("photo"))) {
        constexpr std::int64_t kPhotoBytes = 12 << 20;
        QList<double> ratios;
        QList<double> floorRatios;
        for (int r = 0; r < rounds; ++r) {
            const QString path = QStringLiteral("patient_photos/P-BENCH/photo_%1.jpg").arg(r);
            const QString hash = a.ask(QStringLiteral("photo_serve"), {{QStringLiteral("path"), JsonValue(path)}, {QStringLiteral("bytes"), JsonValue(kPhotoBytes)}}).value(QStringLiteral("hash")).toString();
            b.ask(QStringLiteral("photo_want"), {{QStringLiteral("path"), JsonValue(path)}, {QStringLiteral("hash"), JsonValue(hash)}});
            const std::int64_t t0 = a.ask(QStringLiteral("photo_offer")).value(QStringLiteral("t0")).toInteger();
            const std::int64_t t1 = b.ask(QStringLiteral("photo_wait")).value(QStringLiteral("t1")).toInteger();
            const QString floorHash = a.ask(QStringLiteral("floor_file"), {{QStringLiteral("bytes"), JsonValue(kPhotoBytes)}}).value(QStringLiteral("hash")).toString();
            const std::int64_t floorUs = floorRun(QStringLiteral("photo"), 1, kPhotoBytes, floorHash);
            std::int64_t rawUs = 0;
            const double raw = rawCopy(kPhotoBytes, rawUs);
            const double sent = mbps(kPhotoBytes, t1 - t0);
            const double floor = mbps(kPhotoBytes, floorUs);
            ratios.append(raw > 0 ? sent / raw : 0);
            floorRatios.append(raw > 0 ? floor / raw : 0);
            std::cout << "[ bench    ] 12 MiB photo round " << r << ": " << sent << " MiB/s (" << ms(t1 - t0) << " ms), least-work reference "
                      << floor << " MiB/s (" << ms(floorUs) << " ms), raw TCP " << raw << " MiB/s (" << ms(rawUs) << " ms), ratio "
                      << ratios.last() << ", reference/raw " << floorRatios.last() << std::endl;
        }
        std::cout << "[ bench    ] 12 MiB photo reference/raw median " << median(floorRatios) << std::endl;
        std::cout << "[ bench    ] 12 MiB photo/raw median " << median(ratios) << std::endl;
    }

    const std::int64_t events = qEnvironmentVariableIntValue("HALVYRA_LAN_NS_EVENTS") ? qEnvironmentVariableIntValue("HALVYRA_LAN_NS_EVENTS") : 10000;
    QList<double> ratios;
    for (int r = 0; r < rounds && parts.contains(QStringLiteral("push")); ++r) {
        const QString file = shared + QStringLiteral("/events-%1.jsonl").arg(r);
        QElapsedTimer preparing;
        preparing.start();
        ASSERT_EQ(a.number(QStringLiteral("push_prepare"), {{QStringLiteral("count"), JsonValue(events)}, {QStringLiteral("file"), JsonValue(file)}}), events);
        std::cout << "[ bench    ] push round " << r << ": " << events << " events prepared in " << preparing.elapsed() << " ms" << std::endl;
        const QString sql = QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_name LIKE 'Bench %1 Patient %'").arg(r + 1);
        b.ask(QStringLiteral("push_arm"));
        const JsonObject push = a.ask(QStringLiteral("push"));
        const std::int64_t t1 = b.ask(QStringLiteral("wait_count"), {{QStringLiteral("sql"), JsonValue(sql)}, {QStringLiteral("count"), JsonValue(events)}}).value(QStringLiteral("t1")).toInteger();
        const std::int64_t pushedMs = t1 - push.value(QStringLiteral("t0")).toInteger();
        const JsonObject local = b.ask(QStringLiteral("local_apply"), {{QStringLiteral("file"), JsonValue(file)}});
        const std::int64_t localMs = local.value(QStringLiteral("ms")).toInteger();
        ratios.append(pushedMs > 0 ? double(localMs) / double(pushedMs) : 0);
        std::cout << "[ bench    ] push round " << r << ": " << events << " events pushed and applied in " << pushedMs
                  << " ms (" << push.value(QStringLiteral("value")).toInteger() << " peer), applied locally from a file in " << localMs
                  << " ms (" << local.value(QStringLiteral("value")).toInteger() << " patients), push/local rate " << ratios.last() << std::endl;
    }
    if (!ratios.isEmpty())
        std::cout << "[ bench    ] push/local rate median " << median(ratios) << std::endl;

    // Handshakes with software keys: A connects to B again and again (each new session
    // replaces the last); the time from the connect to A's session being sealed.
    if (parts.contains(QStringLiteral("handshakes"))) {
        const std::int64_t count = qEnvironmentVariableIntValue("HALVYRA_LAN_NS_HANDSHAKES") ? qEnvironmentVariableIntValue("HALVYRA_LAN_NS_HANDSHAKES") : 200;
        QList<double> times;
        int failed = 0;
        const JsonObject answer = a.ask(QStringLiteral("handshakes"), {{QStringLiteral("count"), JsonValue(count)}, {QStringLiteral("target"), JsonValue(kMembers[1].address)}});
        for (const JsonValue& v : answer.value(QStringLiteral("ms")).toArray()) {
            if (v.toReal() < 0)
                ++failed;
            else
                times.append(v.toReal());
        }
        std::sort(times.begin(), times.end());
        const auto at = [&](double q) { return times.isEmpty() ? 0.0 : times[std::min<qsizetype>(times.size() - 1, qsizetype(q * double(times.size())))]; };
        std::cout << "[ bench    ] " << times.size() << " handshakes (" << failed << " not sealed): p50 " << at(0.5) << " ms, p95 " << at(0.95)
                  << " ms, max " << (times.isEmpty() ? 0.0 : times.last()) << " ms" << std::endl;
    }
    for (Child* member : {&a, &b})
        member->quit();
}
