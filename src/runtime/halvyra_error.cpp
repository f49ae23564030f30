#include "runtime/halvyra_error.h"

#include <typeinfo>

QString HalvyraError::typeNameOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HalvyraError& e) {
        return QString::fromLatin1(e.typeName());
    } catch (const std::exception& e) {
        return QString::fromLatin1(typeid(e).name());
    } catch (...) {
    }
    return QStringLiteral("unknown");
}
