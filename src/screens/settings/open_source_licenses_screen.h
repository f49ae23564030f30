#pragma once

#include <QList>
#include <QString>
#include <QWidget>

// The notices of the third-party software shipped inside Halvyra: one card per component with
// its licence and copyright holder.
class OpenSourceLicensesScreen : public QWidget {
    Q_OBJECT
public:
    struct Notice {
        QString component;
        QString licence;
        QString holder;
    };
    // Every component the program links or embeds, in alphabetical order.
    static const QList<Notice>& notices();

    explicit OpenSourceLicensesScreen(QWidget* parent = nullptr);
};
