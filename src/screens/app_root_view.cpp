/*
 * Swaps the one widget filling the view: the new root is added before the old one is hidden and
 * deleted later, and rootChanged goes out last, for a null root too.
 */
#include "screens/app_root_view.h"

#include <QVBoxLayout>

AppRootView::AppRootView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("AppRootView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void AppRootView::setRoot(QWidget* root)
{
    if (root == _root)
        return;
    QWidget* previous = _root;
    _root = root;
    if (root)
        layout()->addWidget(root);
    if (previous) {
        layout()->removeWidget(previous);
        previous->hide();
        previous->deleteLater();
    }
    if (root)
        root->show();
    Q_EMIT rootChanged(root);
}
