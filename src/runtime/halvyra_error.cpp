/*
 * Finds the type name for a log line: an exception_ptr is rethrown and caught, and a
 * std::exception then goes to the other overload, which asks the object itself or demangles its
 * typeid.
 */
#include "runtime/halvyra_error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

QString HalvyraError::typeNameOf(const std::exception& failure)
{
    if (const auto* own = dynamic_cast<const HalvyraError*>(&failure))
        return QString::fromLatin1(own->typeName());
    // The library's class name as written in code ("std::bad_alloc"), not its mangled form.
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(failure).name(), nullptr, nullptr, &status);
    const QString name = QString::fromLatin1(status == 0 && demangled ? demangled : typeid(failure).name());
    // The name was copied above, and freeing null does nothing after a failed demangling.
    std::free(demangled);
    return name;
}

QString HalvyraError::typeNameOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return typeNameOf(e);
    } catch (...) {
    }
    return QStringLiteral("unknown");
}
