#include "ui/ErrorReport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace smsdp::ui {

namespace {

MessageRecorder& recorder() {
    static MessageRecorder instance;
    return instance;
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

void showErrorReport(const QString& text) {
    if (recorder()) {
        recorder()(MessageKind::ErrorReport, text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, applicationTitle(), text, QMessageBox::Ok);
    box.exec();
}

void showPlainMessage(const QString& text) {
    if (recorder()) {
        recorder()(MessageKind::Plain, text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, applicationTitle(), text, QMessageBox::Ok);
    box.exec();
}

}  // namespace smsdp::ui
