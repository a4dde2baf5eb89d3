// The signature of a webhook request: HMAC-SHA256 (RFC 2104) keyed with the
// webhook's secret over the request's timestamp, a ".", and the raw body,
// sent as "X-Smsdp-Signature: sha256=<lower-case hex>". The timestamp (the
// X-Smsdp-Timestamp header, Unix seconds) is under the signature, so a
// receiver that also checks it is recent turns away a captured request sent
// again later.
#pragma once

#include <QByteArray>

namespace smsdp::api {

inline constexpr char kEventIdHeader[] = "X-Smsdp-Event-Id";
inline constexpr char kTimestampHeader[] = "X-Smsdp-Timestamp";
inline constexpr char kSignatureHeader[] = "X-Smsdp-Signature";

// How old (or how far ahead) a timestamp a receiver takes, by default.
inline constexpr qint64 kSignatureToleranceS = 300;

// "sha256=" and the hex HMAC-SHA256 of `timestamp` + "." + `body` under `secret`.
QByteArray webhookSignature(const QByteArray& secret, const QByteArray& timestamp, const QByteArray& body);

// A receiver's check: `signature` (the header's value) is the one of
// `timestamp` and `body` under `secret`, compared in constant time, and the
// timestamp is a whole number of seconds within `toleranceS` of `nowS`.
bool webhookSignatureValid(const QByteArray& secret, const QByteArray& timestamp, const QByteArray& body,
                           const QByteArray& signature, qint64 nowS,
                           qint64 toleranceS = kSignatureToleranceS);

}  // namespace smsdp::api
