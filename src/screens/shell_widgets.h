#pragma once

#include <QString>
#include <QWidget>

class ClinicalScaffold;
class ClinicalTextLabel;

// Small pieces the shell's screens share: text in the theme's roles and a plain page frame.
namespace ShellWidgets {
enum class Role { title, body, muted, small, label };
ClinicalTextLabel* text(const QString& text, Role role, QWidget* parent = nullptr);
// A page without a header: the body in a scrolling column of at most `maxWidth`.
ClinicalScaffold* page(QWidget* body, double maxWidth, const QString& key);
// A page reached from Settings: `body` under a header titled `title` with the eyebrow
// "Settings", in a column of at most `maxWidth`, filling `host` edge to edge.
ClinicalScaffold* settingsPage(QWidget* host, QWidget* body, const QString& title, double maxWidth = 720);
// A vertical column of widgets with `spacing` between them.
QWidget* column(const QList<QWidget*>& children, int spacing = 12);
QWidget* row(const QList<QWidget*>& children, int spacing = 8, bool stretchEnd = true);
// The page of a place that is not part of this build ("Coming in a later version"), named as
// staff call it.
QWidget* notInThisBuild(const QString& placeName);
}  // namespace ShellWidgets
