/*
 * Signs webhook bodies and checks such signatures for a receiver. Both paths compute the MAC
 * through webhookSignature, so the sender's header and a receiver's recomputation match byte for
 * byte.
 */
#include "api/WebhookSignature.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <cctype>

namespace smsdp::api {

namespace {

const QByteArray kPrefix = QByteArrayLiteral("sha256=");

// Equal length and bytes, in a time that depends on the length only.
bool sameBytes(const QByteArray& a, const QByteArray& b) {
    // Returning early on a length mismatch gives away only the length, which for a valid signature
    // is always 71 bytes.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

QByteArray webhookSignature(const QByteArray& secret, const QByteArray& timestamp, const QByteArray& body) {
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, secret);
    mac.addData(timestamp);
    mac.addData(".", 1);
    mac.addData(body);
    return kPrefix + mac.result().toHex();
}

bool webhookSignatureValid(const QByteArray& secret, const QByteArray& timestamp, const QByteArray& body,
                           const QByteArray& signature, qint64 nowS, qint64 toleranceS) {
    bool ok = false;
    const qint64 at = timestamp.toLongLong(&ok);
    // Only text starting with a digit is taken, so a sign or a leading blank is refused.
    if (!ok || timestamp.isEmpty() || !std::isdigit(static_cast<unsigned char>(timestamp[0])))
        return false;
    // The window is inclusive: with nowS 1000 and the default 300, any timestamp from 700 to 1300
    // passes.
    if (at < nowS - toleranceS || at > nowS + toleranceS)
        return false;
    // The header value is trimmed and lower-cased first, so surrounding blanks or upper-case hex
    // still match the lower-case hex computed here.
    return sameBytes(webhookSignature(secret, timestamp, body), signature.trimmed().toLower());
}

}  // namespace smsdp::api
