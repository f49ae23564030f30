/*
 * Puts a bill's receipt view inside a scaffold with a page header and lets that scaffold fill the
 * widget without margins.
 */
#include "screens/billing/bill_preview_page.h"

#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/professional_bill_view.h"

#include <QVBoxLayout>

BillPreviewPage::BillPreviewPage(const Bill& bill, std::function<DoctorProfile()> profile, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("bill-preview"));
    // An empty profile function is passed on as a null loader, so the view has no profile to ask
    // for and uses the bill's own texts.
    _view = new ProfessionalBillView(bill, profile ? ProfessionalBillView::ProfileLoader(profile) : nullptr);
    auto* page = new ClinicalScaffold(_view, this);
    auto* header = new ClinicalPageHeader(QStringLiteral("Print or download bill"));
    header->setSubtitle(QStringLiteral("Review the receipt before opening the system print dialog."));
    header->setEyebrow(QStringLiteral("BILLING"));
    page->setHeader(header);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
}
