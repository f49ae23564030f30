/*
 * Checks how a clinical file reaches the place the user picked, through bytes() for content in
 * memory and viaPath() for a writer that is handed a path. A scripted dialog plays the platform's
 * file picker, and the fixture gives each test its own folder and registers that dialog for the
 * whole process. Failures are brought in through the dialog, the writer or the currency test that
 * viaPath calls between its steps. Afterwards the tests compare the destination's content, inode
 * and mode, and look for anything left beside it.
 */
#include "services/clinical_file_save.h"

#include "runtime/debug_log.h"
#include "runtime/state_error.h"
#include "services/save_dialog_platform_error.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// The outcomes have an order: a platform code wins over failOther, and both win over answer. With
// neither set, an empty answer means the user cancelled. The answer is not used up, so repeated
// saves get the same path.
class ScriptedDialog final : public ClinicalFileSaveDialog {
public:
    std::optional<QString> answer;
    QString errorCode;  // non-empty: fail with this platform code
    bool failOther = false;
    FileType lastType = FileType::any;
    QStringList lastExtensions;
    bool gotBytes = false;

    std::optional<QString> pickSavePath(const QString&, const QString&, FileType type, const QStringList& extensions,
                                        const QByteArray* bytes) override
    {
        // The request is recorded before any throw, so a test can look at it after a failed dialog
        // too.
        lastType = type;
        lastExtensions = extensions;
        // Only whether a pointer came is kept. The bytes belong to the caller, and the pointer
        // might not be valid after the call.
        gotBytes = bytes != nullptr;
        if (!errorCode.isEmpty())
            throw SaveDialogPlatformError(errorCode);
        if (failOther)
            throw std::runtime_error("dialog broke");
        return answer;
    }
};

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // The marker keeps a missing file apart from an empty one, which would both read as no bytes
    // otherwise.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    // A failed ASSERT returns from this helper only, and the caller carries on. The QFile
    // destructor closes the file, so the data is written out by the time this returns.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Equal inodes show that the very same file is still there, where equal content could also come
// from a copy. It uses lstat, so a link is looked at itself, and 0 stands for a path that cannot
// be examined.
ino_t inodeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Folds the three outcomes into one string, so a single comparison tells a StateError code from
// another exception and from no error. Handlers are tried in order, so the StateError clause has
// to stand before the general one.
QString stateCodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const StateError& e) {
        return e.code();
    } catch (const std::exception& e) {
        return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no error>");
}

class ClinicalFileSaveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        _dialog = std::make_shared<ScriptedDialog>();
        // The dialog is registered through a static call and outlives the test unless TearDown
        // takes it away again.
        ClinicalFileSave::setDialog(_dialog);
        _dest = _dir.path() + QStringLiteral("/record.zip");
    }
    void TearDown() override { ClinicalFileSave::setDialog(nullptr); }

    // Everything in the folder except the destination: a save leaves nothing behind.
    QStringList leftovers() const
    {
        // Hidden is needed because the private save folder's name starts with a dot, and System
        // makes QDir list broken links as well. Without them a forgotten folder or link would go
        // unseen.
        QStringList names = QDir(_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        names.removeAll(QStringLiteral("record.zip"));
        return names;
    }

    QTemporaryDir _dir;
    std::shared_ptr<ScriptedDialog> _dialog;
    QString _dest;
};

// One extension is added when the chosen name lacks it, ignoring case, so RECORD.ZIP stays as it
// is. Another ending is kept and added to, which turns record.csv into record.csv.zip. With two
// extensions, or none, there is no single one to add and the name stays as chosen.
TEST_F(ClinicalFileSaveTest, ExtensionOfTheChosenPath)
{
    const struct {
        const char* chosen;
        QStringList extensions;
        const char* written;
    } cases[] = {
        {"record", {"zip"}, "record.zip"},
        {"RECORD.ZIP", {"zip"}, "RECORD.ZIP"},
        {"record.csv", {"zip"}, "record.csv.zip"},
        {"record", {"zip", "csv"}, "record"},
        {"record", {}, "record"},
    };
    for (const auto& c : cases) {
        _dialog->answer = _dir.path() + u'/' + QString::fromLatin1(c.chosen);
        const auto result = ClinicalFileSave::bytes("x", QStringLiteral("Save"), QStringLiteral("record"), c.extensions);
        ASSERT_EQ(result.status(), ClinicalFileSaveStatus::saved) << c.chosen;
        EXPECT_EQ(result.path(), _dir.path() + u'/' + QString::fromLatin1(c.written));
        EXPECT_EQ(readFile(*result.path()), QByteArray("x"));
        EXPECT_EQ(_dialog->lastType, c.extensions.isEmpty() ? ClinicalFileSaveDialog::FileType::any
                                                            : ClinicalFileSaveDialog::FileType::custom);
        // bytes() hands its content to the dialog; the viaPath() call in DialogOutcomes shows a
        // null pointer instead.
        EXPECT_TRUE(_dialog->gotBytes);
    }
}

TEST_F(ClinicalFileSaveTest, SavesOverAnExistingFileAndLeavesNothingBehind)
{
    writeFile(_dest, "old contents");
    _dialog->answer = _dest;
    const auto result = ClinicalFileSave::bytes("new contents", QStringLiteral("Save"), QStringLiteral("record.zip"), {"zip"});
    EXPECT_EQ(result.status(), ClinicalFileSaveStatus::saved);
    EXPECT_EQ(readFile(_dest), QByteArray("new contents"));
    EXPECT_EQ(leftovers(), QStringList());

    // A file the user had made private stays private when it is replaced.
    ASSERT_EQ(::chmod(QFile::encodeName(_dest).constData(), 0600), 0);
    ASSERT_EQ(ClinicalFileSave::bytes("newer", QStringLiteral("Save"), QStringLiteral("record.zip")).status(),
              ClinicalFileSaveStatus::saved);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(_dest).constData(), &st), 0);
    // The mask drops the file-type bits of st_mode and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(_dest), QByteArray("newer"));
}

// A path that cannot be examined gives 07777, so a missing file can never pass for one with mode
// 0600.
mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Whatever the writer's own mode and the process's umask, a saved file holds patients' data and
// is readable by its owner only; a replaced file keeps no more than the owner's bits.
TEST_F(ClinicalFileSaveTest, SavedFilesAreTheOwnersOnly)
{
    // With the mask at zero the process takes no permission bits away, so a 0600 result must come
    // from the save itself. The mask belongs to the whole process, which is why the old value is
    // put back at the end.
    const mode_t umaskBefore = ::umask(0);
    _dialog->answer = _dest;
    ASSERT_EQ(ClinicalFileSave::bytes("csv", QStringLiteral("Save"), QStringLiteral("patients.csv")).status(),
              ClinicalFileSaveStatus::saved);
    EXPECT_EQ(modeOf(_dest), 0600u);
    // Removes the file so that the next save creates one, and does not take the path for replacing
    // an existing file.
    ASSERT_EQ(::unlink(QFile::encodeName(_dest).constData()), 0);
    // A writer that makes its file readable by everyone (a QFile under a lax umask does).
    const auto lax = [](const QString& path) {
        writeFile(path, "zip");
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0666), 0);
    };
    ASSERT_EQ(ClinicalFileSave::viaPath(QStringLiteral("Save"), QStringLiteral("clinic.zip"), lax, {}, {}).status(),
              ClinicalFileSaveStatus::saved);
    EXPECT_EQ(modeOf(_dest), 0600u);
    // An old export left readable by everyone is replaced by one that is not.
    ASSERT_EQ(::chmod(QFile::encodeName(_dest).constData(), 0644), 0);
    ASSERT_EQ(ClinicalFileSave::viaPath(QStringLiteral("Save"), QStringLiteral("clinic.zip"), lax, {}, {}).status(),
              ClinicalFileSaveStatus::saved);
    // The old 0644 is cut down to the owner's bits, giving 0600; neither the old file's mode nor
    // the writer's 0666 gets through.
    EXPECT_EQ(modeOf(_dest), 0600u);
    ::umask(umaskBefore);
}

// The writer's own exception reaches the caller unchanged and is not turned into a StateError, and
// by then the private folder is gone again.
TEST_F(ClinicalFileSaveTest, WriterFailingHalfwayLeavesTheOldFileUntouched)
{
    writeFile(_dest, "old contents");
    const ino_t before = inodeOf(_dest);
    _dialog->answer = _dest;
    QString writtenTo;
    const auto halfWriter = [&](const QString& path) {
        writtenTo = path;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("new con");  // half of the new content, then the export fails
        // Pushes the half-written text out to the file before the throw, so there really is
        // partial output to clean up.
        f.flush();
        throw std::runtime_error("export failed");
    };
    EXPECT_EQ(stateCodeOf([&] { ClinicalFileSave::viaPath(QStringLiteral("Save"), QStringLiteral("record.zip"), halfWriter); }),
              QStringLiteral("other: export failed"));
    // The writer wrote beside the destination, in a private folder named as the
    // layout says, never into the destination itself.
    EXPECT_TRUE(writtenTo.startsWith(_dir.path() + QStringLiteral("/.tessaro-save-"))) << writtenTo.toStdString();
    // The file handed to the writer carries the destination's own name inside the private folder.
    EXPECT_TRUE(writtenTo.endsWith(QStringLiteral("/next/record.zip")));
    EXPECT_EQ(readFile(_dest), QByteArray("old contents"));
    EXPECT_EQ(inodeOf(_dest), before);
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(ClinicalFileSaveTest, AbandonedAtEveryStepTheDestinationIsAsBefore)
{
    // The currency test runs seven times; turning false at each one in turn (the
    // seventh comes after the new file is in place) must always leave the old file.
    for (int failAt = 1; failAt <= 7; ++failAt) {
        writeFile(_dest, "old contents");
        const ino_t before = inodeOf(_dest);
        _dialog->answer = _dest;
        int calls = 0;
        bool wrote = false;
        const auto writer = [&](const QString& path) {
            writeFile(path, "new contents");
            wrote = true;
        };
        // Counts first and then compares, so with failAt 3 the first two calls answer true and the
        // third false.
        const auto isCurrent = [&] { return ++calls < failAt; };
        EXPECT_EQ(stateCodeOf([&] {
                      ClinicalFileSave::viaPath(QStringLiteral("Save"), QStringLiteral("r"), writer, {}, isCurrent);
                  }),
                  QStringLiteral("save_invalidated"))
            << failAt;
        // The first false ends the save without another call of the test.
        EXPECT_EQ(calls, failAt);
        // The writer runs between the third and the fourth call, so when one of the first three is
        // false it is never started.
        EXPECT_EQ(wrote, failAt >= 4) << failAt;
        EXPECT_EQ(readFile(_dest), QByteArray("old contents")) << failAt;
        // The old file itself has to be in place, even in the seventh round where the new one had
        // already been installed; rewriting the old text would give the right content but not
        // prove this.
        EXPECT_EQ(inodeOf(_dest), before) << failAt;
        EXPECT_EQ(leftovers(), QStringList()) << failAt;
    }
    // Abandoned after the new file was installed where nothing was before: removed.
    QFile::remove(_dest);
    int calls = 0;
    EXPECT_EQ(stateCodeOf([&] {
                  ClinicalFileSave::viaPath(QStringLiteral("Save"), QStringLiteral("r"),
                                            [](const QString& p) { writeFile(p, "new"); }, {},
                                            [&] { return ++calls < 7; });
              }),
              QStringLiteral("save_invalidated"));
    // There was no earlier file to put back, so undoing the save means the path is empty again.
    EXPECT_FALSE(QFile::exists(_dest));
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(ClinicalFileSaveTest, RefusesDestinationsThatAreNotFilesAndWritersThatWriteNothing)
{
    const auto writer = [](const QString& p) { writeFile(p, "new"); };
    // The inner folder is there to show that the refused destination was not emptied or removed.
    ASSERT_TRUE(QDir().mkpath(_dest + QStringLiteral("/inside")));
    _dialog->answer = _dest;
    EXPECT_EQ(stateCodeOf([&] { ClinicalFileSave::viaPath(QStringLiteral("Save"), QStringLiteral("r"), writer); }),
              QStringLiteral("save_destination_not_file"));
    EXPECT_TRUE(QFileInfo(_dest + QStringLiteral("/inside")).isDir());
    EXPECT_EQ(leftovers(), QStringList());
    QDir(_dest).removeRecursively();

    // A link at the destination is not replaced (nor is its target written).
    const QString target = _dir.path() + QStringLiteral("/target.txt");
    writeFile(target, "target");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(_dest).constData()), 0);
    EXPECT_EQ(stateCodeOf([&] { ClinicalFileSave::viaPath(QStringLiteral("Save"), QStringLiteral("r"), writer); }),
              QStringLiteral("save_destination_not_file"));
    EXPECT_EQ(readFile(target), QByteArray("target"));
    // Removing a link takes away the link only, so the target needs its own removal.
    QFile::remove(_dest);
    QFile::remove(target);

    EXPECT_EQ(stateCodeOf([&] {
                  ClinicalFileSave::viaPath(QStringLiteral("Save"), QStringLiteral("r"), [](const QString&) {});
              }),
              QStringLiteral("save_output_missing"));
    // A folder made at the given path counts as no output, with the same code as writing nothing.
    EXPECT_EQ(stateCodeOf([&] {
                  ClinicalFileSave::viaPath(QStringLiteral("Save"), QStringLiteral("r"),
                                            [](const QString& p) { QDir().mkpath(p); });
              }),
              QStringLiteral("save_output_missing"));
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(ClinicalFileSaveTest, DialogOutcomes)
{
    // Cancelling is a status of its own, with neither path nor message, and it does not raise an
    // error from either entry point.
    _dialog->answer.reset();
    const auto cancelled = ClinicalFileSave::bytes("x", QStringLiteral("Save"), QStringLiteral("r"));
    EXPECT_EQ(cancelled.status(), ClinicalFileSaveStatus::cancelled);
    EXPECT_FALSE(cancelled.path().has_value());
    EXPECT_FALSE(cancelled.message().has_value());
    EXPECT_EQ(ClinicalFileSave::viaPath(QStringLiteral("Save"), QStringLiteral("r"), [](const QString&) {}).status(),
              ClinicalFileSaveStatus::cancelled);
    EXPECT_FALSE(_dialog->gotBytes);

    // This code has a sentence of its own; the next one, which has none, shows up in brackets
    // inside the general sentence.
    _dialog->errorCode = QStringLiteral("invalid_format_type");
    EXPECT_EQ(ClinicalFileSave::bytes("x", QStringLiteral("Save"), QStringLiteral("r")).message(),
              QStringLiteral("This device has no file manager that can save a file. Install the Files app, then try again."));
    _dialog->errorCode = QStringLiteral("busy");
    EXPECT_EQ(ClinicalFileSave::viaPath(QStringLiteral("Save"), QStringLiteral("r"), [](const QString&) {}).message(),
              QStringLiteral("The file could not be saved (busy)."));

    // Any other dialog failure: bytes reports the location sentence, viaPath passes it on.
    _dialog->errorCode.clear();
    // Has an effect only because errorCode was cleared first, as the scripted dialog checks the
    // code before this flag.
    _dialog->failOther = true;
    EXPECT_EQ(ClinicalFileSave::bytes("x", QStringLiteral("Save"), QStringLiteral("r")).message(),
              QStringLiteral("The file could not be saved to that location."));
    EXPECT_THROW(ClinicalFileSave::viaPath(QStringLiteral("Save"), QStringLiteral("r"), [](const QString&) {}),
                 std::runtime_error);
}

TEST_F(ClinicalFileSaveTest, WriteFailureOfBytesIsASentenceAndTheLogNamesOnlyTheType)
{
    QStringList lines;
    // The sink holds a reference to the local list, so it must be taken out before this test
    // returns.
    DebugLog::setSink([&](const QString& line) { lines.append(line); });
    DebugLog::setEnabled(true);
    // The folder does not exist, so the write has to fail, and the file name carries a patient's
    // name that must not reach the log.
    _dialog->answer = _dir.path() + QStringLiteral("/no-such-folder/patient-ramesh.csv");
    const auto result = ClinicalFileSave::bytes("secret rows", QStringLiteral("Save"), QStringLiteral("r"));
    DebugLog::setEnabled(false);
    DebugLog::setSink(nullptr);
    EXPECT_EQ(result.status(), ClinicalFileSaveStatus::failed);
    EXPECT_EQ(result.message(), QStringLiteral("The file could not be saved to that location."));
    // Comparing the whole list proves that there is exactly one line, with neither the path nor
    // the content in it.
    EXPECT_EQ(lines, QStringList({QStringLiteral("[ClinicalFileSave] save failed (StateError)")}));
}

TEST_F(ClinicalFileSaveTest, ACrashAtAnyMomentLeavesTheOldOrTheWholeNewFile)
{
    // A child process saves and dies abruptly (no undo, no clean-up) at each step in
    // turn; whatever it left behind, the destination holds the old or the new file.
    for (int dieAt = 1; dieAt <= 7; ++dieAt) {
        writeFile(_dest, "old contents");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must leave through _exit on each way out. Returning would run the rest of the
        // tests in a second process, and the fixture's QTemporaryDir would delete the folder the
        // parent is still using. The catch-all keeps an exception from escaping for the same
        // reason.
        if (child == 0) {
            int calls = 0;
            _dialog->answer = _dest;
            try {
                ClinicalFileSave::viaPath(QStringLiteral("Save"), QStringLiteral("r"),
                                          [](const QString& p) { writeFile(p, "new contents"); }, {}, [&] {
                                              if (++calls == dieAt)
                                                  ::_exit(3);
                                              return true;
                                          });
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // Exit code 3 proves that the child died at the planned step; 0 would mean that the save
        // finished or threw before reaching it.
        EXPECT_EQ(WEXITSTATUS(status), 3);
        // If the destination were missing this would read as the marker text, which is neither the
        // old nor the new content, so a moment without any file is caught too.
        const QByteArray now = readFile(_dest);
        EXPECT_TRUE(now == "old contents" || (dieAt == 7 && now == "new contents")) << dieAt << " " << now.constData();
        // After a crash something may remain beside the destination. It is removed here so that
        // the next round starts with a clean folder.
        for (const QString& name : leftovers())
            QDir(_dir.path() + u'/' + name).removeRecursively();
    }
}
}  // namespace
