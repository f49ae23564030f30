// The halvyra-sql shell as a child process: the script's bytes reach SQLite unchanged, the
// input is streamed statement by statement, a NUL byte is refused, no message shows a key,
// and the shell cannot leave a core file.
#include "storage_test_support.h"

#include "storage/cipher_vfs.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <fstream>
#include <string>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace storage_test;


TEST(SqlShell, KeysAndTextValuesPassByteForByte)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("bytes.db");
    // Neither the passphrase nor the value is UTF-8.
    const QByteArray key("clinic\xff\xfe-key", 12);
    const QByteArray value("a\xff\xc3(b", 5);
    const auto made = runProgram(shellPath(), {path},
                                 "PRAGMA key = '" + key + "';\nCREATE TABLE t(v TEXT);\nINSERT INTO t VALUES ('" + value
                                     + "');\nSELECT v, hex(v) FROM t;\n");
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    EXPECT_EQ(made.out, "ok\n" + value + "|" + value.toHex().toUpper() + "\n");

    // The file opens under exactly those key bytes, and under no look-alike.
    DatabaseFactory factory;
    {
        auto db = factory.open(path, keyed(key));
        EXPECT_EQ(db->queryValue("SELECT hex(v) FROM t").text(), QString::fromLatin1(value.toHex().toUpper()));
    }
    EXPECT_THROW(factory.open(path, keyed(QString::fromUtf8(key).toUtf8()))->queryValue("SELECT count(*) FROM t"),
                 std::exception);
}

TEST(SqlShell, ANulByteEndsTheScriptWithAnError)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("nul.db");
    ASSERT_EQ(runProgram(shellPath(), {path}, "CREATE TABLE t(a);\n").exitCode, 0);
    struct Case {
        QByteArray script;
        qint64 rowsAfter;  // the statements wholly ahead of the byte ran
    };
    const QByteArray nul(1, '\0');
    const Case cases[] = {
        {"INSERT INTO t VALUES (1);\n" + nul + "INSERT INTO t VALUES (2);\n", 1},
        {"INSERT INTO t VALUES (1); INSERT INTO t VALUES ('x" + nul + "y');\nINSERT INTO t VALUES (3);\n", 2},
        {nul, 2},
    };
    for (const Case& c : cases) {
        const auto r = runProgram(shellPath(), {path}, c.script);
        EXPECT_EQ(r.exitCode, 1) << c.script.toHex().constData();
        EXPECT_TRUE(r.err.startsWith("Error: ") && r.err.contains("NUL") && r.err.count('\n') == 1) << r.err.constData();
        const auto count = runProgram(shellPath(), {path}, "SELECT count(*) FROM t;\n");
        EXPECT_EQ(count.out, QByteArray::number(c.rowsAfter) + "\n") << c.script.toHex().constData();
    }
}

// Whatever is wrong with a statement that carries a key, its text is not repeated.
TEST(SqlShell, NoMessageShowsAKey)
{
    const QByteArray secret = "Tr0ub4dor-and-3-more-words";
    const QByteArray scripts[] = {
        "PRAGMA key = '" + secret,                                // the input ends inside the string
        "PRAGMA key = '" + secret + ";\nSELECT 1;\n",            // the string swallows what follows
        "PRAGMA key = \"" + secret + "\n",
        "PRAGMA key = 'x' '" + secret + "';\n",                  // a syntax error next to the key
        "PRAGMA key = " + secret + " " + secret + ";\n",
        "SELECT 1;\n/* note */ pragma main.KEY = '" + secret,
        "PRAGMA key = 'x';\nPRAGMA rekey = '" + secret,
        "PRAGMA rekey = '" + secret + "' junk;\n",
    };
    QTemporaryDir dir;
    int n = 0;
    for (const QByteArray& script : scripts) {
        const auto r = runProgram(shellPath(), {dir.filePath(QStringLiteral("k%1.db").arg(n++))}, script);
        EXPECT_EQ(r.exitCode, 1) << script.constData();
        EXPECT_TRUE(r.err.startsWith("Error: ") && r.err.count('\n') == 1) << r.err.constData();
        EXPECT_FALSE(r.err.contains(secret.left(8)) || r.out.contains(secret.left(8))) << r.err.constData();
    }
    // Other statements keep SQLite's own message.
    const auto other = runProgram(shellPath(), {dir.filePath("other.db")}, "SELECT 'open string;\n");
    EXPECT_EQ(other.err, "Error: unrecognized token: \"'open string;\n\"\n");
}

// A script far larger than one read, with statements split across reads, ";" inside strings,
// comments and a trigger body, and a last statement without its ";".
// An unencrypted file is served by SQLite alone until a statement needs the encryption layer;
// the file is then reopened through the layer, unless the connection holds state the reopening
// would lose.
TEST(SqlShell, AnUnencryptedFileMovesToTheLayerForWhatOnlyItAnswers)
{
    QTemporaryDir dir;
    const QString other = dir.filePath("other.db");
    ASSERT_EQ(runProgram(shellPath(), {other}, "CREATE TABLE o(v);\nINSERT INTO o VALUES ('there');\n").exitCode, 0);
    struct Case {
        const char* name;
        QByteArray script;
        int exitCode;
        QByteArray out;
        const char* errorPart;  // in standard error, or nullptr for none
        bool encryptedAfter;
    };
    const QByteArray version = CipherVfs::cipherVersion().toUtf8() + "\n";
    const Case cases[] = {
        {"cipher version", "PRAGMA cipher_version;\n", 0, version, nullptr, false},
        {"rekey after a read", "SELECT count(*) FROM t;\nPRAGMA rekey = 'k2';\nSELECT count(*) FROM t;\n", 0,
         "1\nok\n1\n", nullptr, true},
        {"attach after a read", "SELECT count(*) FROM t;\nATTACH '" + other.toUtf8() + "' AS x;\nSELECT v FROM x.o;\n", 0,
         "1\nthere\n", nullptr, false},
        {"key after a setting", "PRAGMA foreign_keys = ON;\nPRAGMA rekey = 'k2';\n", 1, "",
         "give the statement before those", false},
        {"key inside a transaction", "BEGIN;\nSELECT count(*) FROM t;\nPRAGMA rekey = 'k2';\n", 1, "1\n",
         "give the statement before those", false},
        {"key after a temporary table", "CREATE TEMP TABLE s(a);\nPRAGMA rekey = 'k2';\n", 1, "",
         "give the statement before those", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QStringLiteral("plain%1.db").arg(n++));
        ASSERT_EQ(runProgram(shellPath(), {path}, "CREATE TABLE t(a);\nINSERT INTO t VALUES (1);\n").exitCode, 0);
        const auto r = runProgram(shellPath(), {path}, c.script);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.constData();
        EXPECT_EQ(r.out, c.out);
        if (c.errorPart)
            EXPECT_TRUE(r.err.contains(c.errorPart)) << r.err.constData();
        else
            EXPECT_TRUE(r.err.isEmpty()) << r.err.constData();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.read(16) != QByteArray("SQLite format 3\0", 16), c.encryptedAfter);
        file.close();
        // The rows are there under the key the file now has.
        const auto read = runProgram(shellPath(), {path},
                                     QByteArray(c.encryptedAfter ? "PRAGMA key = 'k2';\n" : "") + "SELECT a FROM t;\n");
        EXPECT_EQ(read.out, QByteArray(c.encryptedAfter ? "ok\n" : "") + "1\n") << read.err.constData();
    }
}

TEST(SqlShell, StreamsStatementsAcrossReads)
{
    QTemporaryDir dir;
    QByteArray script = "PRAGMA key = \"" + rawKeyPragma() + "\";\n"
                        "CREATE TABLE t(a INTEGER, b TEXT); CREATE TABLE log(n);\n"
                        "CREATE TRIGGER count_t AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.a); END;\nBEGIN;\n";
    const QByteArray longText = QByteArray(100000, 'x') + ";--;/*;" + QByteArray(100000, 'y');
    for (int i = 0; i < 3000; ++i)
        script += "INSERT INTO t VALUES (" + QByteArray::number(i) + ", 'row " + QByteArray::number(i) + "; -- not a comment');"
                  + (i % 7 ? " " : " /* ; */\n");
    script += "INSERT INTO t VALUES (-1, '" + longText + "');\nCOMMIT;\n";
    script += "SELECT count(*), sum(a), max(length(b)) FROM t;\nSELECT b FROM t WHERE a = 2999;\n"
              "SELECT count(*) FROM log -- the end of the input ends this one";
    const auto r = runProgram(shellPath(), {dir.filePath("stream.db")}, script);
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(r.out, "ok\n3001|4498499|" + QByteArray::number(longText.size()) + "\nrow 2999; -- not a comment\n3001\n");
}

// A program that talks to the shell, a statement at a time, reads each answer whole before it
// sends the next: the rows are written in large blocks, but all of a statement's rows are out
// when it ends, while the shell waits for more input.
TEST(SqlShell, EachStatementsAnswerIsOutBeforeTheNextArrives)
{
    QTemporaryDir dir;
    QProcess shell;
    shell.start(shellPath(), {dir.filePath("talk.db")});
    ASSERT_TRUE(shell.waitForStarted(-1));
    // The bound only ends a shell that never answers; an answer comes at once.
    const auto readUntil = [&](const QByteArray& last) {
        QByteArray got;
        while (!got.endsWith(last) && shell.state() == QProcess::Running && shell.waitForReadyRead(120000))
            got += shell.readAllStandardOutput();
        return got + shell.readAllStandardOutput();
    };
    QByteArray expected;
    for (int i = 1; i <= 20000; ++i)
        expected += "row " + QByteArray::number(i) + " of the first answer\n";  // about 0.5 MB: many blocks
    shell.write("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                "SELECT 'row ' || i || ' of the first answer' FROM n;\n");
    EXPECT_EQ(readUntil("row 20000 of the first answer\n"), expected);
    shell.write("SELECT 'second', 2;\n");
    EXPECT_EQ(readUntil("second|2\n"), "second|2\n");
    shell.closeWriteChannel();
    ASSERT_TRUE(shell.waitForFinished(-1));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().constData();
}

// The shell turns core files off for itself: its core limit is 0 and it is not dumpable, which
// the kernel shows by giving its /proc files to root. Run as another user when the test is
// root, so that the owner tells.
TEST(SqlShell, LeavesNoCoreFile)
{
    QTemporaryDir dir;
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    const bool asNobody = ::geteuid() == 0;
    QProcess shell;
    if (asNobody) {
        shell.setChildProcessModifier([] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(97);
        });
    }
    shell.start(shellPath(), {dir.filePath("core.db")});
    ASSERT_TRUE(shell.waitForStarted(10000));
    // Once it answered a statement it is past its start.
    shell.write("SELECT 41 + 1;\n");
    QByteArray answer;
    while (!answer.contains('\n') && shell.waitForReadyRead(-1))
        answer += shell.readAllStandardOutput();
    ASSERT_EQ(answer, "42\n") << shell.readAllStandardError().constData();

    const std::string proc = "/proc/" + std::to_string(shell.processId());
    std::ifstream limits(proc + "/limits");
    std::string line, coreLine;
    while (std::getline(limits, line))
        if (line.rfind("Max core file size", 0) == 0)
            coreLine = line;
    EXPECT_NE(coreLine.find(" 0 "), std::string::npos) << coreLine;
    EXPECT_EQ(coreLine.find("unlimited"), std::string::npos) << coreLine;
    struct stat info {};
    ASSERT_EQ(::stat((proc + "/status").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u) << "the shell is dumpable";

    shell.closeWriteChannel();
    ASSERT_TRUE(shell.waitForFinished(-1));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().constData();
}

}  // namespace
