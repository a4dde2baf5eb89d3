#include "dispatch/Journal.h"

#include <QByteArray>
#include <QtGlobal>

namespace smsdp {

namespace {
constexpr qint64 kRepeatReportMs = 60 * 1000;
}

Journal::Journal(std::FILE* out) : out_(out) {}

Journal::~Journal() {
    flush();
}

void Journal::line(const QString& text) {
    std::lock_guard lock(mutex_);
    QString clean = scrub_ ? scrub_(text) : text;
    // One event, one line.
    clean.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (clean == last_ && !last_.isEmpty()) {
        if (repeats_ == 0)
            sinceCount_.start();
        ++repeats_;
        if (sinceCount_.elapsed() >= kRepeatReportMs)
            flush();
        return;
    }
    flush();
    last_ = clean;
    write(clean);
}

void Journal::flush() {
    std::lock_guard lock(mutex_);
    if (repeats_ == 0)
        return;
    write(QStringLiteral("(again %1 times) %2").arg(repeats_).arg(last_));
    repeats_ = 0;
}

void Journal::write(const QString& text) {
    if (quiet_ || !out_)
        return;
    const QByteArray bytes = QStringLiteral("smsdp: %1\n").arg(text).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), out_);
    std::fflush(out_);
}

namespace {

Journal* gQtJournal = nullptr;

void toJournal(QtMsgType, const QMessageLogContext&, const QString& message) {
    const QString text = message.trimmed();
    if (gQtJournal && !text.isEmpty())
        gQtJournal->line(QStringLiteral("qt: ") + text);
}

}  // namespace

void routeQtMessages(Journal& journal) {
    gQtJournal = &journal;
    qInstallMessageHandler(&toJournal);
}

Journal& processJournal() {
    static Journal journal;
    return journal;
}

}  // namespace smsdp
