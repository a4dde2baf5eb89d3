#include "ui/ErrorReport.h"

#include "dispatch/SimPin.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>

namespace smsdp::ui {

namespace {

MessageRecorder& recorder() {
    static MessageRecorder instance;
    return instance;
}

// The one error report on screen, with the text it was opened for and how
// often that error came again while it stood.
struct OpenReport {
    QPointer<QMessageBox> box;
    QString text;
    int again = 0;
};

OpenReport& openReport() {
    static OpenReport instance;
    return instance;
}

QString reportText(const QString& text, int again) {
    if (again == 0)
        return text;
    return QStringLiteral("%1\n\n(again %2 times)").arg(text).arg(again);
}

// Shown without an event loop of its own, so a report that comes while
// another is open never nests, however often the error repeats.
QMessageBox* openBox(QMessageBox::Icon icon, const QString& text) {
    auto* box = new QMessageBox(icon, applicationTitle(), text, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
    return box;
}

}  // namespace

QString applicationTitle() {
    // The executable's file name without its extension.
    const QString exe = QCoreApplication::applicationFilePath();
    const QString title = QFileInfo(exe).completeBaseName();
    return title.isEmpty() ? QStringLiteral("smsdp") : title;
}

void setMessageRecorder(MessageRecorder r) {
    recorder() = std::move(r);
}

void showErrorReport(const QString& raw) {
    // The SIM's PIN never reaches a box, whatever the error's text holds.
    const QString text = scrubProcessPin(raw);
    OpenReport& open = openReport();
    if (open.box && open.box->isVisible()) {
        // At most one report at a time: the same error again is counted, another
        // one takes the box's place.
        if (text == open.text) {
            ++open.again;
        } else {
            open.text = text;
            open.again = 0;
        }
        open.box->setText(reportText(open.text, open.again));
        return;
    }
    if (recorder()) {
        recorder()(MessageKind::ErrorReport, text);
        return;
    }
    open.text = text;
    open.again = 0;
    open.box = openBox(QMessageBox::Critical, text);
}

void showPlainMessage(const QString& text) {
    if (recorder()) {
        recorder()(MessageKind::Plain, text);
        return;
    }
    // Start-up goes on behind it.
    openBox(QMessageBox::NoIcon, text);
}

}  // namespace smsdp::ui
