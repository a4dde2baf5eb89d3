/*
 * Remembers for each SIM which PIN it refused, in a map for this run and as a salted SHA-256 entry
 * in a state file for later runs, and scrubs a PIN out of text. refused checks the map before the
 * file, refuse writes to both, and accepted clears both; with an empty path only the map is used.
 * File problems go through warnOnce and never fail the call. A process-wide PIN kept behind a
 * mutex serves scrubProcessPin.
 */
#include "dispatch/SimPin.h"

#include <QCryptographicHash>
#include <QMutex>
#include <QRandomGenerator>

namespace smsdp {

namespace {

constexpr int kSaltBytes = 16;

QString hashHex(const QByteArray& bytes) {
    // Lowercase hex of SHA-256 is 64 characters, the length parseEntry requires.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString pinHash(const QByteArray& salt, const QString& pin) {
    // The raw salt bytes, a colon and the PIN's UTF-8 bytes are hashed together, so the same PIN
    // gives a different hash under each salt.
    return hashHex(salt + ':' + pin.toUtf8());
}

// "salt:hash" in hex, or nothing when `value` is not one.
bool parseEntry(const QString& value, QByteArray* salt, QString* hash) {
    const qsizetype colon = value.indexOf(u':');
    // A value with no colon, or with one at the very start, is not an entry.
    if (colon <= 0)
        return false;
    const QString saltHex = value.left(colon);
    const QString h = value.mid(colon + 1);
    static const auto isHex = [](const QString& s) {
        for (QChar c : s)
            if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
                return false;
        return !s.isEmpty();
    };
    // The salt must be 32 and the hash 64 lowercase hex characters; upper-case hex is refused.
    if (saltHex.size() != 2 * kSaltBytes || h.size() != 64 || !isHex(saltHex) || !isHex(h))
        return false;
    *salt = QByteArray::fromHex(saltHex.toLatin1());
    *hash = h;
    return true;
}

}  // namespace

SimPinMemory::SimPinMemory(const QString& path, Warn warn) : file_(path), warn_(std::move(warn)) {}

void SimPinMemory::setPath(const QString& path) {
    file_ = StateFile(path);
}

QString SimPinMemory::simKey(const QString& iccid) {
    // The first 32 hex characters of the hash of "iccid:" followed by the ICCID.
    return iccid.isEmpty() ? QStringLiteral("unknown") : hashHex("iccid:" + iccid.toLatin1()).left(32);
}

void SimPinMemory::warnOnce(const QString& text) {
    // Only a warning equal to the one before is suppressed; two warnings that alternate are both
    // repeated.
    if (text == lastWarning_)
        return;
    lastWarning_ = text;
    if (warn_)
        warn_(text);
}

bool SimPinMemory::refused(const QString& iccid, const QString& pin) {
    const QString key = simKey(iccid);
    // Checked first, so a refusal holds for this run even when the file could not be written.
    if (const auto here = refusedHere_.find(key); here != refusedHere_.end() && here->second == pin)
        return true;
    if (file_.path().isEmpty())
        return false;
    const QString value = file_.value(key);
    if (value.isEmpty())
        return false;
    QByteArray salt;
    QString hash;
    // An unreadable entry counts as no refusal, so that PIN may be entered again.
    if (!parseEntry(value, &salt, &hash)) {
        warnOnce(
            QStringLiteral("warning: %1: the entry of this SIM cannot be read: it is taken as no refused "
                           "PIN")
                .arg(file_.path()));
        return false;
    }
    return pinHash(salt, pin) == hash;
}

void SimPinMemory::refuse(const QString& iccid, const QString& pin) {
    const QString key = simKey(iccid);
    // The map keeps only the latest refused PIN for each SIM.
    refusedHere_[key] = pin;
    if (file_.path().isEmpty())
        return;
    QByteArray salt(kSaltBytes, '\0');
    // A fresh random salt for each refusal.
    QRandomGenerator::system()->generate(salt.begin(), salt.end());
    QString why;
    if (!file_.setValue(key, QString::fromLatin1(salt.toHex()) + u':' + pinHash(salt, pin), &why))
        warnOnce(
            QStringLiteral("warning: the refused PIN cannot be remembered across restarts (%1): this run "
                           "does not enter it again, a restart would once")
                .arg(why));
}

void SimPinMemory::accepted(const QString& iccid) {
    const QString key = simKey(iccid);
    refusedHere_.erase(key);
    if (file_.path().isEmpty())
        return;
    QString why;
    // Removal is tried only when an entry exists, so a SIM with nothing refused leaves the file
    // untouched.
    if (!file_.value(key).isEmpty() && !file_.remove(key, &why))
        warnOnce(QStringLiteral("warning: a refused PIN of this SIM cannot be forgotten (%1)").arg(why));
}

QString scrubPin(const QString& text, const QString& pin) {
    if (pin.isEmpty())
        return text;
    QString out;
    qsizetype done = 0;
    // Example: pin 1234 in "PIN 1234, tel 512345": the first match has no digit beside it and
    // becomes ***, while the one inside 512345 has a 5 before it and is kept. The at < done test
    // skips overlaps: pin "aa" in "aaa" replaces only the first two characters.
    for (qsizetype at = text.indexOf(pin); at >= 0; at = text.indexOf(pin, at + 1)) {
        const qsizetype end = at + pin.size();
        const bool digitBefore = at > 0 && text.at(at - 1).isDigit();
        const bool digitAfter = end < text.size() && text.at(end).isDigit();
        if (digitBefore || digitAfter || at < done)
            continue;
        out += QStringView(text).sliced(done, at - done);
        out += QStringLiteral("***");
        done = end;
    }
    // No replacement leaves done at 0, because a non-empty pin moves it past each match it
    // replaces.
    if (done == 0)
        return text;
    out += QStringView(text).sliced(done);
    return out;
}

namespace {
QMutex gPinMutex;
QString gProcessPin;
}  // namespace

void setProcessPin(const QString& pin) {
    QMutexLocker lock(&gPinMutex);
    gProcessPin = pin;
}

QString scrubProcessPin(const QString& text) {
    QMutexLocker lock(&gPinMutex);
    return scrubPin(text, gProcessPin);
}

}  // namespace smsdp
