// The encryption layer's entry points for halvyra-sql (see halvyra_sql_cipher.h).

#include "halvyra_sql_cipher.h"

#include "storage/cipher_settings.h"
#include "storage/cipher_vfs.h"

#include <sqlite3.h>

#include <QFile>
#include <QFileInfo>

#include <exception>

// Opens a database through the encrypting VFS and hands the raw SQLite handle to the shell, which
// finds both functions by name with dlsym. C linkage keeps those names unmangled, and default
// visibility keeps them exported.
#define HALVYRA_SQL_EXPORT extern "C" __attribute__((visibility("default")))

// Both outputs are cleared first, so a failed open leaves *db null and the caller has no handle to
// close.
HALVYRA_SQL_EXPORT int halvyra_sql_cipher_open(const char* path, int compat, sqlite3** db, char** error)
{
    *db = nullptr;
    *error = nullptr;
    try {
        if (!CipherSettings::isSupportedCompat(compat)) {
            *error = sqlite3_mprintf("cipher_compat_unsupported");
            return SQLITE_MISUSE;
        }
        // Must come before the open, which looks the VFS up by name.
        CipherVfs::registerOnce();
        // The absolute path, as the application's database factory names a file it opens.
        const QByteArray absolute = QFileInfo(QFile::decodeName(path)).absoluteFilePath().toUtf8();
        sqlite3* handle = nullptr;
        const int rc = sqlite3_open_v2(absolute.constData(), &handle,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                       CipherVfs::vfsName(compat));
        // The message is copied before the close because its text belongs to the handle, which can
        // itself be null when SQLite could not allocate one.
        if (rc != SQLITE_OK) {
            *error = sqlite3_mprintf("%s", handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
            sqlite3_close_v2(handle);
            return rc;
        }
        sqlite3_extended_result_codes(handle, 0);
        *db = handle;
        return SQLITE_OK;
    } catch (const std::exception& e) {
        *error = sqlite3_mprintf("%s", e.what());
        return SQLITE_ERROR;
    }
}

HALVYRA_SQL_EXPORT void halvyra_sql_cipher_after_pragma(sqlite3* db) { CipherVfs::applyNewFileLayouts(db); }
