#pragma once

#include <QString>

#include <exception>
#include <string>
#include <utility>

// What a refused call reports, as one text a table of cases can compare: the
// message of the exception of type E that call throws, or "<accepted>" when it
// returns. Any other exception escapes and fails the test on its own.
template <typename E, typename F>
QString thrownMessage(F&& call)
{
    try {
        std::forward<F>(call)();
    } catch (const E& e) {
        return e.message();
    }
    return QStringLiteral("<accepted>");
}

// The same as a std::string of what(): "" when call returns, and "unexpected "
// before the text of any other exception, so that a wrong kind of failure shows
// in the comparison instead of aborting the table.
template <typename E, typename F>
std::string thrownWhat(F&& call)
{
    try {
        std::forward<F>(call)();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected ") + e.what();
    }
    return "";
}
