// Note templates and key phrases, each beside the baseline it must stay close to, in one run:
//  - KeyPhrases::expand per keystroke at the end of a 50,000-unit note box with 1,000 phrases
//    (a letter typed, and the space that ends ";gargle"), beside a bare QString::lastIndexOf(';')
//    scan of the same box;
//  - NoteTemplateStore::all over 500 stored templates on an encrypted clinic file opened through
//    LocalDbService, and the decoding alone, beside Python's json.loads of the same 500 texts.
// Medians (and p95) in microseconds.

#include "bench_device.h"

#include "services/visits/key_phrases.h"
#include "services/visits/note_template_store.h"
#include "services/visits/shipped_note_templates.h"
#include "storage/database.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

// Times two separate subjects with one sampling function: phrase expansion on strings held in
// memory, then template listing against an encrypted clinic file. Before either is timed, a check
// ends the run with code 1 if the expansion or the listing does not give the expected result, so
// the figures describe work that really happened. The same encoded template texts go to the
// database, to an in-memory map and to a file read by Python, which keeps the three listings
// comparable. Results pass through a volatile variable so that the compiler has to make the calls.
struct Stats {
    double median;
    double p95;
};

// Takes one sample per round, the mean of inner calls, so that calls far shorter than the clock's
// resolution can be measured. With inner above 1 the p95 is therefore that of round means, and a
// single slow call is averaged away. Both counts must be at least 1.
template <typename F>
Stats measure(int rounds, int inner, F&& f)
{
    std::vector<double> us;
    us.reserve(rounds);
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Steady::now();
        for (int i = 0; i < inner; ++i)
            f();
        us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count() / inner);
    }
    std::sort(us.begin(), us.end());
    // For 201 rounds these are indexes 100 and 190; for 31 rounds, 15 and 29.
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 95 / 100)]};
}

// A write to a volatile must take place, so the optimiser cannot drop a measured call whose result
// is otherwise unused.
volatile qsizetype sink = 0;

QString noteBox(qsizetype units)
{
    const QString sentence = QStringLiteral("Fever for three days with dry cough, no breathlessness. Throat congested.\n");
    QString box;
    while (box.size() < units)
        box += sentence;
    box.truncate(units);
    // Cutting to length may end the box inside a word; the space makes the trigger appended later
    // start after a blank. This needs units to be at least 1.
    box[units - 1] = u' ';
    return box;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    // --- expansion per keystroke
    QList<KeyPhrase> phrases;
    for (int i = 0; i < 999; ++i)
        phrases.append({QStringLiteral("w%1x").arg(i, 4, 10, QLatin1Char('0')), QStringLiteral("Phrase number %1 for the note.").arg(i)});
    phrases.append({QStringLiteral("gargle"), QStringLiteral("Warm saline gargles three times a day")});
    // "gargle" is appended last but sorts ahead of every "w" trigger, so expand receives the list
    // in trigger order.
    std::sort(phrases.begin(), phrases.end(), [](const KeyPhrase& a, const KeyPhrase& b) { return a.trigger < b.trigger; });
    const QString box = noteBox(50'000);
    const QString letter = box + QStringLiteral(";gargl");
    const QString ending = box + QStringLiteral(";gargle ");
    // Also guards the timed call below, which dereferences the result of this same expansion
    // without a test.
    if (!KeyPhrases::expand(ending, int(ending.size()), phrases)) {
        std::fprintf(stderr, "expansion did not happen\n");
        return 1;
    }
    const Stats letterStats = measure(201, 2000, [&] { sink = KeyPhrases::expand(letter, int(letter.size()), phrases) ? 1 : 0; });
    const Stats endStats = measure(201, 200, [&] { sink = KeyPhrases::expand(ending, int(ending.size()), phrases)->second.size(); });
    // The box holds no semicolon, so this scan visits all 50,000 units and returns -1.
    const Stats scanBox = measure(201, 200, [&] { sink = box.lastIndexOf(u';'); });
    // Here the backward scan stops at once, since ";gargle " puts the semicolon 8 units from the
    // end. That is why the ratio below uses the full box scan.
    const Stats scanEnding = measure(201, 2000, [&] { sink = ending.lastIndexOf(u';'); });
    std::printf("expand, letter typed (no expansion)      median %8.3f us  p95 %8.3f us\n", letterStats.median, letterStats.p95);
    std::printf("expand, space after ;gargle (expands)    median %8.3f us  p95 %8.3f us\n", endStats.median, endStats.p95);
    std::printf("lastIndexOf(';') over the 50,000-unit box median %8.3f us  p95 %8.3f us\n", scanBox.median, scanBox.p95);
    std::printf("lastIndexOf(';') with ;gargle at its end  median %8.3f us  p95 %8.3f us\n", scanEnding.median, scanEnding.p95);
    std::printf("ratio expanding keystroke / box scan: %.2f\n", endStats.median / scanBox.median);

    // --- listing 500 stored templates
    bench_device::Device device;
    auto service = device.service();
    service->init();
    QStringList texts;
    for (int i = 0; i < 500; ++i) {
        // Contents repeat the first eight shipped templates, i = 8 starting again at the first.
        // Clearing the flag and giving a new id makes each copy a clinic template of its own.
        NoteTemplate t = ShippedNoteTemplates::all().at(i % 8);
        t.shipped = false;
        t.id = QStringLiteral("clinic-template-%1").arg(i, 3, 10, QLatin1Char('0'));
        t.title = QStringLiteral("Clinic template %1").arg(i);
        texts.append(t.encode());
        // Written straight into the settings table under the store's own key, so the stored text
        // is exactly the one kept in texts for the other two measurements.
        service->database()->execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?1, ?2)"),
                                     {NoteTemplateStore::keyFor(t.id), texts.last()});
    }
    NoteTemplateStore store({[&] { return service->getSharedSettings(); }, nullptr, nullptr});
    // The 500 stored templates plus 8 shipped ones, which the listing includes.
    if (store.all().size() != 508) {
        std::fprintf(stderr, "listing gave %lld templates\n", static_cast<long long>(store.all().size()));
        return 1;
    }
    QMap<QString, QString> inMemory;
    for (const QString& text : texts)
        inMemory.insert(NoteTemplateStore::keyFor(NoteTemplate::tryDecode(text)->id), text);
    // Same keys and texts as the database rows, without the file: the gap between the two timings
    // is the cost of fetching the settings.
    NoteTemplateStore decodeOnly({[&] { return inMemory; }, nullptr, nullptr});
    // One call per round, so this p95 is that of single listings. Python's loop below also takes
    // 31 samples.
    const Stats allStats = measure(31, 1, [&] { sink = store.all().size(); });
    const Stats decodeStats = measure(31, 1, [&] { sink = decodeOnly.all().size(); });
    qsizetype bytes = 0;
    for (const QString& text : texts)
        bytes += text.toUtf8().size();

    QTemporaryDir tmp;
    QFile file(tmp.filePath(QStringLiteral("texts.jsonl")));
    file.open(QIODevice::WriteOnly);
    // One text per line, as the script splits the file by lines; an encoded text must therefore
    // contain no raw line break.
    for (const QString& text : texts)
        file.write(text.toUtf8() + '\n');
    // Closing flushes the buffered text, which has to be on file before Python opens it.
    file.close();
    QProcess python;
    // The script times its own loop, leaving interpreter start-up and file reading out. r[15] is
    // the median of its 31 sorted samples, in microseconds.
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import json,sys,time\n"
                                 "texts=open(sys.argv[1],encoding='utf-8').read().splitlines()\n"
                                 "r=[]\n"
                                 "for _ in range(31):\n"
                                 "  t=time.perf_counter()\n"
                                 "  [json.loads(x) for x in texts]\n"
                                 "  r.append((time.perf_counter()-t)*1e6)\n"
                                 "r.sort()\n"
                                 "print(r[15])\n"),
                  file.fileName()});
    python.waitForFinished(-1);
    // If Python is absent or fails, the output is empty and this becomes 0, which the test below
    // uses to leave out the ratio.
    const double pythonUs = QString::fromUtf8(python.readAllStandardOutput()).trimmed().toDouble();
    std::printf("500 templates, %lld bytes of JSON\n", static_cast<long long>(bytes));
    std::printf("NoteTemplateStore::all on the encrypted file median %9.1f us  p95 %9.1f us\n", allStats.median, allStats.p95);
    std::printf("NoteTemplateStore::all, texts in memory        median %9.1f us  p95 %9.1f us\n", decodeStats.median, decodeStats.p95);
    std::printf("python3 json.loads of the same texts           median %9.1f us\n", pythonUs);
    if (pythonUs > 0)
        std::printf("ratio all / json.loads: %.2f (texts in memory: %.2f)\n", allStats.median / pythonUs, decodeStats.median / pythonUs);
    service->database()->close();
    return 0;
}
