/*
 * Sends a PDF to a CUPS destination as a job with one document. Submission runs in a fixed order:
 * find the destination, fetch its capabilities, build the options, create the job, start the
 * document, write the bytes and finish. A refusal at any step becomes a StateError naming that
 * step, and a job that already exists is cancelled first.
 */
#include "platform/cups_pdf_print_queue.h"

#include "runtime/state_error.h"

#include <cups/cups.h>

#include <memory>

namespace {

struct Destination {
    QByteArray name;
    QByteArray instance;
};

Destination split(const QString& destination)
{
    // The first slash parts printer from instance: "Office/draft" gives name "Office" and instance
    // "draft", while "Office" alone leaves the instance empty.
    const qsizetype slash = destination.indexOf(u'/');
    if (slash < 0)
        return {destination.toUtf8(), {}};
    return {destination.left(slash).toUtf8(), destination.mid(slash + 1).toUtf8()};
}

struct DestFree {
    void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
struct InfoFree {
    void operator()(cups_dinfo_t* info) const { cupsFreeDestInfo(info); }
};
using DestPtr = std::unique_ptr<cups_dest_t, DestFree>;
using InfoPtr = std::unique_ptr<cups_dinfo_t, InfoFree>;

DestPtr find(const QString& destination)
{
    if (destination.isEmpty())
        return nullptr;
    const Destination d = split(destination);
    // CUPS takes a null instance, not empty text, to mean the printer's primary one.
    return DestPtr(cupsGetNamedDest(CUPS_HTTP_DEFAULT, d.name.constData(), d.instance.isEmpty() ? nullptr : d.instance.constData()));
}

[[noreturn]] void refused(const char* step)
{
    throw StateError(QStringLiteral("print_queue_refused: ") + QString::fromLatin1(step) + QStringLiteral(" (")
                     + QString::fromUtf8(cupsLastErrorString()) + u')');
}

}  // namespace

bool CupsPdfPrintQueue::hasDestination(const QString& destination) const { return find(destination) != nullptr; }

int CupsPdfPrintQueue::submit(const Job& job)
{
    DestPtr dest = find(job.destination);
    if (!dest)
        refused("destination");
    // Declared after the destination, so it is freed before it on return and on a throw.
    InfoPtr info(cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest.get()));
    if (!info)
        refused("destination information");
    // Frees the option list on each way out, including the throws below. cupsAddOption may move
    // the list and returns the new count, so both are updated together; it copies the strings, so
    // the arguments need not outlive the call.
    struct Options {
        int count = 0;
        cups_option_t* list = nullptr;
        ~Options() { cupsFreeOptions(count, list); }
        void add(const char* name, const char* value) { count = cupsAddOption(name, value, count, &list); }
    } options;
    // Zero or negative counts print one copy.
    const QByteArray copies = QByteArray::number(std::max(1, job.copies));
    options.add(CUPS_COPIES, copies.constData());
    if (job.copies > 1)
        options.add("multiple-document-handling",
                    job.collate ? "separate-documents-collated-copies" : "separate-documents-uncollated-copies");
    // CUPS names the sides by page orientation: its portrait constant is long-edge binding, its
    // landscape constant short-edge.
    const char* sides = job.sides == Sides::twoSidedLongEdge    ? CUPS_SIDES_TWO_SIDED_PORTRAIT
                        : job.sides == Sides::twoSidedShortEdge ? CUPS_SIDES_TWO_SIDED_LANDSCAPE
                                                                : CUPS_SIDES_ONE_SIDED;
    options.add(CUPS_SIDES, sides);
    if (job.monochrome)
        options.add(CUPS_PRINT_COLOR_MODE, CUPS_PRINT_COLOR_MODE_MONOCHROME);
    const QByteArray ranges = job.pageRanges.toUtf8();
    if (!ranges.isEmpty())
        options.add("page-ranges", ranges.constData());

    const QByteArray title = (job.title.isEmpty() ? QStringLiteral("Document") : job.title).toUtf8();
    int jobId = 0;
    // Statuses up to "conflicting" are successes in which the printer may have ignored or
    // substituted options, so the job goes on. The job number must also be positive, since it
    // starts at 0.
    if (cupsCreateDestJob(CUPS_HTTP_DEFAULT, dest.get(), info.get(), &jobId, title.constData(), options.count, options.list)
            > IPP_STATUS_OK_CONFLICTING
        || jobId <= 0) {
        refused("create job");
    }
    // The final 1 marks this as the job's last document. "Continue" is the answer that lets the
    // data follow.
    if (cupsStartDestDocument(CUPS_HTTP_DEFAULT, dest.get(), info.get(), jobId, title.constData(), CUPS_FORMAT_PDF, 0,
                              nullptr, 1)
        != HTTP_STATUS_CONTINUE) {
        cupsCancelDestJob(CUPS_HTTP_DEFAULT, dest.get(), jobId);
        refused("start document");
    }
    const http_status_t written = cupsWriteRequestData(CUPS_HTTP_DEFAULT, job.pdf.constData(), size_t(job.pdf.size()));
    // Finished even after a failed write, so that the request on the shared connection is ended
    // before the cancel is sent.
    const ipp_status_t finished = cupsFinishDestDocument(CUPS_HTTP_DEFAULT, dest.get(), info.get());
    if (written != HTTP_STATUS_CONTINUE || finished > IPP_STATUS_OK_CONFLICTING) {
        cupsCancelDestJob(CUPS_HTTP_DEFAULT, dest.get(), jobId);
        refused("write document");
    }
    return jobId;
}
