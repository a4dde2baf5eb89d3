// Files of a test: a scratch directory, whole files written and read, and
// the [ports] section of a sys.ini that keeps every scan off real serial ports.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <optional>
#include <string>

namespace smsdp::test {

// The highest port number portsSection() maps.
inline constexpr int kHighestPort = 16;

// A directory that lives as long as the object.
class TempDir {
public:
    TempDir();
    QString path() const { return dir_.path(); }
    QString file(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
};

// Writes `body` to `path` whole (sys.ini and the like); throws when it cannot.
void writeFile(const QString& path, const QByteArray& body);
// The file's bytes; empty when it cannot be read.
QByteArray readFile(const QString& path);

// Every port the tests might touch, mapped to a device that does not exist,
// so that a scan fails fast and never reaches a real serial port; `modemPort`
// (if any) goes to `device`. The lines of a [ports] section.
QByteArray portsSection(std::optional<int> modemPort = {}, const std::string& device = {});

}  // namespace smsdp::test
