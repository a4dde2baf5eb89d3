#include "dispatch/ModemApi.h"

#include <QByteArray>

namespace smsdp {

std::optional<QString> connectModem(const ModemApi& modem, int port) {
    char* chip = nullptr;
    int32_t extra = 0;
    if (modem.connection(SMS_VENDOR_TEXT, port, kModemSpeed, &chip, &extra) == 0)
        return std::nullopt;
    return QString::fromUtf8(chip ? chip : "");
}

int32_t sendMessage(const ModemApi& modem, const QString& phone, const QString& text) {
    const QByteArray number = phone.toUtf8();
    const QByteArray body = text.toUtf8();
    return modem.send(number.isEmpty() ? nullptr : number.constData(),
                      body.isEmpty() ? nullptr : body.constData());
}

std::vector<int> lastReferences(const ModemApi& modem) {
    int32_t refs[256] = {};
    const int32_t n = modem.lastReferences(refs, 256);
    std::vector<int> out;
    for (int32_t i = 0; i < n && i < 256; ++i)
        out.push_back(refs[i]);
    return out;
}

}  // namespace smsdp
