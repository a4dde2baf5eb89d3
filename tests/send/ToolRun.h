// Runs the real smsdp-send with a time bound, and writes the settings files it reads.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <ostream>

// Readable QStrings in test failures.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace smsdp::test {

struct ToolRun {
    int code = -1;  // -1: did not finish in time, or crashed
    QString out;
    QString err;
    qint64 ms = 0;
};

// A program run as an ordinary user: as itself when the test is not root,
// else through setpriv as "nobody", so file permissions count as they do for
// the service's user.
struct Command {
    QString program;
    QStringList args;
};
Command asOrdinaryUser(const QString& program, const QStringList& args);

// smsdp-send with `args`; `input` is its standard input, closed after it.
// `ordinaryUser`: run through asOrdinaryUser.
ToolRun runSendTool(const QStringList& args, const QByteArray& input = {}, bool ordinaryUser = false);

// "<dir>/sys.ini" with [connection] con=`con` (no con key when `con` is null).
QString writeSettings(const QTemporaryDir& dir, const QString& con);

}  // namespace smsdp::test
