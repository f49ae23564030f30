#include "screens/app_root_view.h"

AppRootView::AppRootView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("AppRootView"));
}
