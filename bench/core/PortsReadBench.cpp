// Reading a [ports] section of many keys (portDevices, as the gateway does at
// start) and one key of such a file: each size is read several times and the
// median is printed with the figure per key. The section must be read in one
// pass, so the time per key should stay flat as the section grows.
//
//   bench_core_ports [largest size, default 16000]
#include "core/Settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace smsdp;

namespace {

QString writeSettings(const QTemporaryDir& dir, int ports) {
    QByteArray bytes = "[connection]\nsendcom=1\ncon=sqlite:/var/lib/smsdp/sms.db\n[ports]\n";
    for (int n = 0; n < ports; ++n)
        bytes += QByteArray::number(n) + "=/dev/serial/by-id/usb-modem-" + QByteArray::number(n) + '\n';
    const QString path = dir.filePath(QStringLiteral("sys-%1.ini").arg(ports));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        std::exit(1);
    return path;
}

template <typename F>
double medianMs(int rounds, F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int largest = argc > 1 ? std::max(1, std::atoi(argv[1])) : 16000;
    QTemporaryDir dir;
    std::printf("%8s %14s %14s %16s\n", "ports", "portDevices", "per key", "one readString");
    for (int ports = 1000; ports <= largest; ports *= 2) {
        const IniFile ini(writeSettings(dir, ports));
        std::size_t found = 0;
        const double all = medianMs(7, [&] { found = Settings(ini).ports().size(); });
        const double one =
            medianMs(7, [&] { (void)ini.readString(QStringLiteral("ports"), QStringLiteral("1"), {}); });
        if (found != std::size_t(ports))
            return 1;
        std::printf("%8d %11.2f ms %11.2f us %13.2f ms\n", ports, all, all * 1000.0 / ports, one);
        if (ports < largest && ports * 2 > largest)
            ports = largest / 2;  // end on the largest size itself
    }
    return 0;
}
