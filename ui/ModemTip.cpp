#include "ui/ModemTip.h"

#include <QStringList>

namespace smsdp::ui {

namespace {

// The gateway's words for the registration, as the console says them.
QString registrationWords(const QString& registration) {
    static const struct {
        const char* word;
        const char* shown;
    } kWords[] = {
        {"home", "已注册本地网络"},    {"roaming", "已注册（漫游）"},
        {"searching", "正在搜索网络"}, {"not searching", "未注册，未搜索网络"},
        {"denied", "网络拒绝注册"},    {"unknown", "注册状态未知"},
    };
    for (const auto& w : kWords)
        if (registration == QLatin1String(w.word))
            return QString::fromUtf8(w.shown);
    return registration;
}

QString pausedWords(const QString& paused) {
    if (paused == QLatin1String("no network"))
        return QStringLiteral("无网络，暂停发送");
    if (paused == QLatin1String("registration denied"))
        return QStringLiteral("网络拒绝注册，暂停发送");
    return paused;
}

}  // namespace

QString modemTip(const Gateway::ModemInfo& info) {
    QStringList lines;
    if (info.port >= 0)
        lines << (info.device.isEmpty() ? QStringLiteral("端口：%1").arg(info.port)
                                        : QStringLiteral("端口：%1（%2）").arg(info.port).arg(info.device));
    if (!info.chip.isEmpty())
        lines << QStringLiteral("芯片：%1").arg(info.chip);
    if (!info.imei.isEmpty())
        lines << QStringLiteral("IMEI：%1").arg(info.imei);
    if (!info.operatorName.isEmpty())
        lines << QStringLiteral("运营商：%1").arg(info.operatorName);
    if (!info.technology.isEmpty())
        lines << QStringLiteral("网络制式：%1").arg(info.technology);
    if (!info.registration.isEmpty())
        lines << QStringLiteral("注册：%1").arg(registrationWords(info.registration));
    if (info.dbm != 0)
        lines << QStringLiteral("信号：%1 dBm（rssi %2）").arg(info.dbm).arg(info.rssi);
    else if (!info.registration.isEmpty())
        lines << QStringLiteral("信号：未知");
    if (!info.paused.isEmpty())
        lines << QStringLiteral("状态：%1").arg(pausedWords(info.paused));
    if (!info.lastFailure.isEmpty())
        lines << QStringLiteral("上次失败：%1").arg(info.lastFailure);
    return lines.join(u'\n');
}

QString trayTip(const Gateway::ModemInfo& info) {
    const QString tip = modemTip(info);
    return tip.isEmpty() ? kTrayHint : kTrayHint + u'\n' + tip;
}

}  // namespace smsdp::ui
