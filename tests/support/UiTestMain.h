// The main of the windows' tests (the console's, the history and InBox
// windows'): one smsdp::ui::Application for the whole run and a recorder in
// place of every message box, so no test blocks on a modal window.
#pragma once

#include "ui/ErrorReport.h"

#include <QString>
#include <vector>

namespace smsdp::ui::test {

struct ShownMessage {
    MessageKind kind;
    QString text;
};

// Everything the console would have shown since the last clearMessages().
std::vector<ShownMessage>& shownMessages();
void clearMessages();
// The texts of one kind, in order.
std::vector<QString> shown(MessageKind kind);

// Puts the recorder (back) in place of the real message boxes.
void installRecorder();

// Runs the event loop until `done()` holds or `timeoutMs` has passed.
template <typename Pred>
bool processUntil(Pred done, int timeoutMs = 10000);

}  // namespace smsdp::ui::test

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

template <typename Pred>
bool smsdp::ui::test::processUntil(Pred done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}
