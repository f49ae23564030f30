/*
 * Folds three checks into one callback whose first refusal is lasting. The binding read at
 * construction is the reference that later calls compare against, and a failed comparison or UI
 * check sets the revoked flag, after which no check is asked again. Copies of the callback share
 * one object, and so one flag.
 */
#include "screens/consent/consent_write_authority.h"

#include <QCoreApplication>
#include <QThread>

ConsentWriteAuthority::ConsentWriteAuthority(std::function<bool()> uiCheck, std::function<Binding()> binding,
                                             std::function<bool()> rebinding)
    : _uiCheck(std::move(uiCheck)), _binding(std::move(binding)), _rebinding(std::move(rebinding))
{
    _opened = _binding ? _binding() : Binding{};
    // Without a binding callback the handle stays 0, so the authority starts out revoked.
    if (_opened.handle == 0)
        _revoked = true;
}

std::function<bool()> ConsentWriteAuthority::make(std::function<bool()> uiCheck, std::function<Binding()> binding,
                                                  std::function<bool()> rebinding)
{
    auto authority = std::make_shared<ConsentWriteAuthority>(std::move(uiCheck), std::move(binding), std::move(rebinding));
    return [authority] { return (*authority)(); };
}

bool ConsentWriteAuthority::operator()() const
{
    if (_revoked)
        return false;
    bool current = _binding && _binding() == _opened && !(_rebinding && _rebinding());
    if (current && QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
        current = _uiCheck && _uiCheck();
    if (!current)
        _revoked = true;
    return current;
}
