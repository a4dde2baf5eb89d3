/*
 * File helpers for tests: every failure throws std::runtime_error through fail, except in
 * readFile, which returns empty bytes instead. portsSection emits one "port=device" line for each
 * port from 0 to kHighestPort.
 */
#include "tests/support/ScratchFiles.h"

#include <QFile>
#include <stdexcept>

namespace smsdp::test {

namespace {

[[noreturn]] void fail(const QString& what) {
    throw std::runtime_error(what.toStdString());
}

}  // namespace

TempDir::TempDir() {
    if (!dir_.isValid())
        fail(QStringLiteral("cannot create a temporary directory"));
}

void writeFile(const QString& path, const QByteArray& body) {
    QFile f(path);
    // A short write counts as a failure just like a failed open.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(body) != body.size())
        fail(QStringLiteral("cannot write ") + path);
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QByteArray portsSection(std::optional<int> modemPort, const std::string& device) {
    QByteArray s = "[ports]\n";
    for (int p = 0; p <= kHighestPort; ++p) {
        s += QByteArray::number(p) + '=';
        if (modemPort && *modemPort == p)
            s += QByteArray::fromStdString(device);
        else
            s += "/nonexistent/smsdp-test-port-" + QByteArray::number(p);
        s += '\n';
    }
    return s;
}

}  // namespace smsdp::test
