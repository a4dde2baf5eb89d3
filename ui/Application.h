// The console's application object. Its event dispatch is the one place that
// catches what escapes an event handler: the event ends there, the standard
// error report shows the error's text, and the program goes on.
#pragma once

#include <QApplication>
#include <QFont>

namespace smsdp::ui {

class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // Shows the error report for an error that ended an event. The report
    // opens once the failed event is over, so that a poll timer whose tick
    // failed keeps ticking behind the open report.
    static void reportEscapedError(const QString& text);

    // The CJK font that stands in for "宋体".
    static const char* cjkFontFamily();
};

// "宋体" at a height in pixels, the font every window asks for.
QFont songti(int pixels, bool bold = false);

}  // namespace smsdp::ui
