/*
 * Runs the project's SQL shell and the installed sqlcipher program as child processes and checks
 * what they print. One script builds a patients table under a key and another reads it back; each
 * exchange test creates the file with one program and reads it with the other, once with a
 * passphrase and once with a raw key. The last test uses no key: it holds the shell's rows against
 * sqlite3's, then checks how the shell stops at an error.
 */
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

using namespace storage_test;

// Files are exchanged with Debian's SQLCipher 3 program, both ways, with the SQLCipher 3
// settings. The program is part of the build's packages.
namespace {

const QString kSqlcipher = QStringLiteral("/usr/bin/sqlcipher");

// A NULL prints as nothing, and so does hex() of one, which is why row 1 ends in a bare bar. hex()
// prints x'00ff10' in capitals.
const QByteArray kRows = "1|Aarav|120.5|\n"
                         "2|राम कुमार||00FF10\n"
                         "3|O'Brien \"Pat\"|0.25|\n";

// A raw key is itself quoted text (x'...'), so it goes in double quotes, as SQLCipher documents.
QByteArray keyPragma(const QByteArray& key)
{
    return key.startsWith("x'") ? "PRAGMA key = \"" + key + "\";\n" : "PRAGMA key = '" + key + "';\n";
}

QByteArray createScript(const QByteArray& key)
{
    // The bulk rows take ids 101 to 500, which readScript's id < 100 leaves out of the listing but
    // its count includes: 3 + 400 = 403. Their names alone come to over 3,000 bytes, so the table
    // spans several 1024-byte pages.
    return keyPragma(key) +
           "CREATE TABLE patients(id INTEGER PRIMARY KEY, name TEXT NOT NULL, fee REAL, photo BLOB);\n"
           "CREATE INDEX patients_name ON patients(name);\n"
           "INSERT INTO patients VALUES (1, 'Aarav', 120.5, NULL);\n"
           "INSERT INTO patients VALUES (2, 'राम कुमार', NULL, x'00ff10');\n"
           "INSERT INTO patients VALUES (3, 'O''Brien \"Pat\"', 0.25, NULL);\n"
           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 400)\n"
           "  INSERT INTO patients(id, name) SELECT 100 + x, 'bulk ' || x FROM c;\n";
}

QByteArray readScript(const QByteArray& key)
{
    return keyPragma(key) +
           "SELECT id, name, fee, hex(photo) FROM patients WHERE id < 100 ORDER BY id;\n"
           "SELECT count(*) FROM patients;\n"
           "PRAGMA integrity_check;\n";
}

// sqlcipher 3.4.1 prints nothing for PRAGMA key; SQLCipher 4 and our layer print "ok".
QByteArray withoutKeyReply(QByteArray out) { return out.startsWith("ok\n") ? out.mid(3) : out; }

}  // namespace

TEST(SqlcipherCompat, OurSqlcipher3FileOpensInSqlcipher)
{
    ASSERT_TRUE(QFileInfo::exists(kSqlcipher)) << "Debian's sqlcipher package is required";
    QTemporaryDir dir;
    for (const QByteArray& key : {QByteArray("clinic-passphrase"), rawKeyPragma()}) {
        // The key lengths, 17 and 67, keep the two file names apart, so each CREATE TABLE runs in
        // a new file.
        const QString path = dir.filePath("ours-" + QString::number(key.size()) + ".db");
        auto made = runProgram(shellPath(), {"--cipher-compat", "3", path}, createScript(key));
        ASSERT_EQ(made.exitCode, 0) << made.err.constData();
        EXPECT_FALSE(readFile(path).contains("Aarav"));
        // The program gets no compatibility option, so it must open the file with its own
        // defaults.
        auto read = runProgram(kSqlcipher, {path}, readScript(key));
        EXPECT_EQ(read.exitCode, 0) << read.err.constData();
        EXPECT_EQ(withoutKeyReply(read.out), kRows + "403\nok\n") << key.constData();
    }
}

TEST(SqlcipherCompat, SqlcipherFileOpensInOurLayer)
{
    ASSERT_TRUE(QFileInfo::exists(kSqlcipher)) << "Debian's sqlcipher package is required";
    QTemporaryDir dir;
    for (const QByteArray& key : {QByteArray("clinic-passphrase"), rawKeyPragma()}) {
        const QString path = dir.filePath("theirs-" + QString::number(key.size()) + ".db");
        auto made = runProgram(kSqlcipher, {path}, createScript(key));
        ASSERT_EQ(made.exitCode, 0) << made.err.constData();
        auto read = runProgram(shellPath(), {"--cipher-compat", "3", path}, readScript(key));
        EXPECT_EQ(read.exitCode, 0) << read.err.constData();
        EXPECT_EQ(withoutKeyReply(read.out), kRows + "403\nok\n") << key.constData();
        // checkPages takes the 32 key bytes themselves; a passphrase would first have to be
        // derived into them.
        if (key.startsWith("x'")) {
            EXPECT_EQ(checkPages(readFile(path), fromHex(rawKeyHex()), 3), QString());
        }

        // A wrong key fails there as it does in SQLCipher.
        auto wrong = runProgram(shellPath(), {"--cipher-compat", "3", path}, readScript("wrong"));
        EXPECT_EQ(wrong.exitCode, 1);
        EXPECT_EQ(wrong.err, "Error: file is not a database\n");
    }
}

// The shell prints rows exactly as the sqlite3 shell does, and stops at the first error.
TEST(SqlcipherCompat, ShellPrintsLikeSqlite3)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("shell.db");
    auto r = runProgram(shellPath(), {path},
                        "CREATE TABLE t(a, b, c);\n"
                        "INSERT INTO t VALUES (1, NULL, 'x'), (2.0, 1e300, x'41');\n"
                        "SELECT * FROM t;\n");
    EXPECT_EQ(r.exitCode, 0);
    // sqlite3 reads the file the shell has just written. The literal below then pins the forms:
    // empty for NULL, 2.0 keeping its point, and the blob x'41' as its byte, A.
    auto reference = runProgram("sqlite3", {path}, "SELECT * FROM t;\n");
    EXPECT_EQ(r.out, reference.out);
    EXPECT_EQ(r.out, "1||x\n2.0|1.0e+300|A\n");
    auto bad = runProgram(shellPath(), {path}, "SELECT * FROM t;\nSELECT nope FROM t;\nSELECT 1;\n");
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err, "Error: no such column: nope\n");
    // Rows printed before the error stay, and the third statement adds no 1.
    EXPECT_EQ(bad.out, "1||x\n2.0|1.0e+300|A\n");
}
