// halvyra-sql: a small SQL shell over the page-encryption layer, for support and for the
// compatibility checks against the SQLCipher program.
//
//   halvyra-sql [--cipher-compat 3|4] FILE  < statements
//
// The key arrives as an ordinary "PRAGMA key = '...';" statement. Each result row is printed as
// the sqlite3 shell prints it by default: values joined by "|", NULL as an empty field. The first
// error goes to standard error as "Error: " and SQLite's message, and the exit status is 1.

#include "storage/database.h"
#include "storage/database_factory.h"
#include "runtime/secure_buffer.h"
#include "storage/sql_error.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

void printValue(const SqlValue& v, std::string& line)
{
    switch (v.type()) {
    case SqlValue::Type::Null: break;
    case SqlValue::Type::Integer: line += std::to_string(v.integer()); break;
    case SqlValue::Type::Real: {
        // The shell's own real format, so both programs print the same text.
        char* text = sqlite3_mprintf("%!.15g", v.real());
        line += text;
        sqlite3_free(text);
        break;
    }
    case SqlValue::Type::Text: line += v.text().toStdString(); break;
    case SqlValue::Type::Blob: line.append(v.blob().constData(), std::size_t(v.blob().size())); break;
    }
}

int usage()
{
    std::fputs("usage: halvyra-sql [--cipher-compat 3|4] FILE < statements\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int compat = 4;
    QString file;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cipher-compat") == 0 && i + 1 < argc) {
            const std::string v = argv[++i];
            if (v != "3" && v != "4")
                return usage();
            compat = std::stoi(v);
        } else if (argv[i][0] == '-' || !file.isEmpty()) {
            return usage();
        } else {
            file = QString::fromLocal8Bit(argv[i]);
        }
    }
    if (file.isEmpty())
        return usage();

    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return usage();
    QByteArray script = input.readAll();
    QString text = QString::fromUtf8(script);
    // The script may carry a key (PRAGMA key): wipe both copies when done.
    auto wipe = [&] {
        SecureBuffer::wipe(script);
        if (!text.isEmpty())
            SecureBuffer::wipe(text.data(), std::size_t(text.size()) * sizeof(QChar));
    };

    try {
        DatabaseFactory factory;
        DatabaseOpenOptions options;
        options.cipherCompat = compat;
        options.singleInstance = false;
        auto db = factory.open(file, std::move(options));
        db->runScript(text, [](const SqlRow& row) {
            std::string line;
            for (int i = 0; i < row.size(); ++i) {
                if (i)
                    line += '|';
                printValue(row.at(i), line);
            }
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);  // a reader sees each row as soon as its statement produced it
        });
        db->close();
    } catch (const std::exception& e) {
        wipe();
        std::fflush(stdout);
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
    wipe();
    return 0;
}
