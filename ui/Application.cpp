#include "ui/Application.h"

#include "core/Error.h"
#include "dispatch/Journal.h"
#include "ui/ErrorReport.h"

#include <QFont>
#include <QMetaObject>
#include <exception>

// The resources live in a static library: referencing their initialiser
// keeps the linker from dropping them.
static void initConsoleResources() {
    Q_INIT_RESOURCE(smsdp);
}

namespace smsdp::ui {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    initConsoleResources();
    // The windows ask for "宋体"; WenQuanYi Zen Hei stands in for it.
    QFont::insertSubstitution(QStringLiteral("宋体"), QString::fromLatin1(cjkFontFamily()));
}

QFont songti(int pixels, bool bold) {
    QFont f(QStringLiteral("宋体"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

const char* Application::cjkFontFamily() {
    return "WenQuanYi Zen Hei";
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const Error& e) {
        reportEscapedError(e.text());
    } catch (const std::exception& e) {
        reportEscapedError(QString::fromUtf8(e.what()));
    } catch (...) {
        reportEscapedError(QStringLiteral("Unknown error"));
    }
    return true;  // the event is over
}

void Application::reportEscapedError(const QString& text) {
    processJournal().line(QStringLiteral("error: %1").arg(text));
    // A timer does not fire again while its own event is being delivered;
    // opening the modal report from inside that event would stop the ticks.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [text] { showErrorReport(text); }, Qt::QueuedConnection);
        return;
    }
    showErrorReport(text);
}

}  // namespace smsdp::ui
