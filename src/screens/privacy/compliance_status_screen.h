#pragma once

#include "services/privacy/compliance_status.h"

#include <QPointer>
#include <QWidget>
#include <optional>

class ClinicalPageHeader;
class ComplianceStatusService;
class QVBoxLayout;

// "Where this clinic stands": a read-only page of what the clinic has recorded and what the
// software does not do, read once when it opens.
class ComplianceStatusScreen : public QWidget {
    Q_OBJECT
public:
    // ArgumentError "service" without a service.
    explicit ComplianceStatusScreen(ComplianceStatusService* service, QWidget* parent = nullptr);

    const std::optional<ComplianceStatus>& status() const { return _status; }

Q_SIGNALS:
    void loaded();

private:
    void rebuild();
    QWidget* factCard(const ComplianceFact& fact);

    ComplianceStatusService* _service;
    std::optional<ComplianceStatus> _status;
    ClinicalPageHeader* _header = nullptr;
    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _content;
};
