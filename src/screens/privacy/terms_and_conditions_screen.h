#pragma once

#include <QList>
#include <QString>
#include <QWidget>

// "Terms and conditions": how Halvyra stores, synchronizes and protects clinic data. No inputs.
class TermsAndConditionsScreen : public QWidget {
    Q_OBJECT
public:
    struct Section {
        QString title;
        QString body;
    };
    explicit TermsAndConditionsScreen(QWidget* parent = nullptr);
    // The six sections, in order.
    static const QList<Section>& sections();
};
