/*
 * Remembers one port per settings file in a state file that several gateways may share, under the
 * keys "port:<path>" and "sendcom:<path>". The port is given back only while the stored sendcom
 * text equals the current one. Each method reads the whole file, changes only its own two keys and
 * writes everything back, and it skips the write when nothing would change.
 */
#include "core/LastPort.h"

#include <QDir>
#include <QRegularExpression>

namespace smsdp {

namespace {

// A key of the state file: no "=" and no line end in it (StateFile drops them).
QString keyFor(const char* what, const QString& settingsPath) {
    QString key = QString::fromLatin1(what) + u':' + settingsPath;
    key.remove(u'=').replace(u'\r', u' ').replace(u'\n', u' ');
    return key.trimmed();
}

std::optional<int> portOf(const QString& text) {
    // Only 1 to 9 plain digits count, so toInt() cannot overflow (999999999 fits an int), and
    // "+3", " 3" or "-1" give nothing.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    return text.toInt();
}

}  // namespace

LastPort::LastPort(const QString& settingsPath)
    : settingsPath_(settingsPath),
      portKey_(keyFor("port", settingsPath)),
      sendcomKey_(keyFor("sendcom", settingsPath)),
      file_(QDir(stateDirectory(settingsPath)).filePath(QStringLiteral("port"))) {}

std::optional<int> LastPort::kept(const QString& sendcom) const {
    const auto values = file_.read();
    const auto port = values.find(portKey_);
    const auto replaced = values.find(sendcomKey_);
    if (port == values.end() || replaced == values.end() || replaced->second != sendcom.trimmed())
        return std::nullopt;
    return portOf(port->second);
}

std::optional<int> LastPort::atStart(const QString& sendcom) const {
    const std::optional<int> port = kept(sendcom);
    // A failure to drop the kept port is ignored; the caller still gets nothing.
    if (!port)
        forget();
    return port;
}

bool LastPort::keep(int port, const QString& sendcom, QString* why) const {
    auto values = file_.read();
    if (values[portKey_] == QString::number(port) && values[sendcomKey_] == sendcom.trimmed())
        return true;
    values[portKey_] = QString::number(port);
    values[sendcomKey_] = sendcom.trimmed();
    return file_.write(values, why);
}

bool LastPort::forget(QString* why) const {
    auto values = file_.read();
    if (values.erase(portKey_) + values.erase(sendcomKey_) == 0)
        return true;
    return file_.write(values, why);
}

}  // namespace smsdp
