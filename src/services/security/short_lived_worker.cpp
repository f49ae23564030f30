/*
 * Carries a job's exception from the worker thread to the caller; failure needs no lock because it
 * is read only after wait() has returned.
 */
#include "services/security/short_lived_worker.h"

#include <QThread>

#include <exception>
#include <memory>

void ShortLivedWorker::run(const QString& label, const std::function<void()>& job)
{
    std::exception_ptr failure;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
    }));
    thread->setObjectName(label);
    thread->start();
    thread->wait();
    if (failure)
        std::rethrow_exception(failure);
}
