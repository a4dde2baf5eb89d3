// The SIM's settings, read and checked; the memory of refused PINs on a real state file: kept across runs (a
// new memory on the same file), keyed by the SIM, never holding the PIN or the ICCID in clear, and still
// honoured within the run when the file is missing, garbled or cannot be written. And the PIN scrubbed from
// texts.
#include "dispatch/SimPin.h"

#include "core/IniFile.h"
#include "core/Settings.h"

#include "tests/support/ScratchFiles.h"

#include <QFile>
#include <QStringList>
#include <gtest/gtest.h>

namespace smsdp {
namespace {

// Fixed ICCIDs and PIN, so the test can look for them in the bytes of the state file.
const QString kIccid = QStringLiteral("8986001234567890123");
const QString kOtherIccid = QStringLiteral("8944100000000000001");
const QString kPin = QStringLiteral("8642");

// warnings is declared before memory, so the list already exists when memory's constructor may
// report through the lambda.
struct Memory {
    QStringList warnings;
    SimPinMemory memory;
    explicit Memory(const QString& path) : memory(path, [this](const QString& line) { warnings << line; }) {}
};

// The first memory is destroyed before next reads the file, so every check goes through the file.
// A refusal is keyed by ICCID and PIN. An empty ICCID has its own entry, stored under "unknown=".
// The file holds neither the PIN nor the ICCID as written, and it must be readable and writable by
// its owner only.
TEST(SimPinMemory, ARefusalHoldsAcrossRunsForThatSimAndThatPinOnly) {
    test::TempDir dir;
    const QString path = dir.file(kSimPinFileName);
    {
        Memory first(path);
        EXPECT_FALSE(first.memory.refused(kIccid, kPin)) << "no file yet: nothing refused";
        first.memory.refuse(kIccid, kPin);
        first.memory.refuse(QString(), QStringLiteral("1111"));  // a modem that gave no ICCID
        EXPECT_TRUE(first.memory.refused(kIccid, kPin));
        EXPECT_EQ(first.warnings, QStringList());
    }
    Memory next(path);  // the run after a restart
    struct Case {
        const char* what;
        QString iccid, pin;
        bool refused;
    } const cases[] = {
        {"the same SIM, the same PIN", kIccid, kPin, true},
        {"the same SIM, pin= changed", kIccid, QStringLiteral("8643"), false},
        {"another SIM, the same PIN", kOtherIccid, kPin, false},
        {"no ICCID, the PIN it refused", QString(), QStringLiteral("1111"), true},
        {"no ICCID, another PIN", QString(), kPin, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(next.memory.refused(c.iccid, c.pin), c.refused) << c.what;

    const QByteArray bytes = test::readFile(path);
    EXPECT_FALSE(bytes.contains(kPin.toLatin1())) << bytes.constData();
    EXPECT_FALSE(bytes.contains(kIccid.toLatin1())) << bytes.constData();
    EXPECT_TRUE(bytes.contains("unknown=")) << bytes.constData();
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteOther | QFileDevice::ExeOther;
    EXPECT_FALSE(QFile::permissions(path) & others) << "the owner's alone";

    // A SIM that took a PIN forgets what it refused, the other SIM's entry stays.
    next.memory.accepted(kIccid);
    EXPECT_FALSE(Memory(path).memory.refused(kIccid, kPin));
    EXPECT_TRUE(Memory(path).memory.refused(QString(), QStringLiteral("1111")));
    EXPECT_EQ(next.warnings, QStringList());
}

// Unreadable content never counts as a refusal. Noise anywhere gives no warning, but a bad entry
// under this SIM's own key gives exactly one, even though refused is asked twice. simKey builds
// the key the way the memory itself looks it up.
TEST(SimPinMemory, AGarbledFileIsNoRefusalAndSaysSoForAnEntryItCannotRead) {
    test::TempDir dir;
    const QString path = dir.file(kSimPinFileName);
    struct Case {
        const char* what;
        QByteArray body;
        int warnings;
    } const cases[] = {
        {"noise", QByteArray("\x01\xff\xfe garbage\n\n==\n", 17), 0},
        {"this SIM's entry cut short", SimPinMemory::simKey(kIccid).toLatin1() + "=0a1b:77\n", 1},
        {"this SIM's entry not hex",
         SimPinMemory::simKey(kIccid).toLatin1() + "=" + QByteArray(32, 'z') + ":" + QByteArray(64, 'z'), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::writeFile(path, c.body);
        Memory m(path);
        EXPECT_FALSE(m.memory.refused(kIccid, kPin));
        EXPECT_FALSE(m.memory.refused(kIccid, kPin));
        EXPECT_EQ(m.warnings.size(), c.warnings) << m.warnings.join(u'\n').toStdString();
        // A refusal now replaces what could not be read.
        m.memory.refuse(kIccid, kPin);
        EXPECT_TRUE(Memory(path).memory.refused(kIccid, kPin));
    }
}

// The parent "state" is a regular file, so the path cannot be created. Two refusals still give a
// single warning. It names the path, never the PIN, and the refusal is kept in memory for this run
// only.
TEST(SimPinMemory, AFileThatCannotBeWrittenIsOneWarningAndTheRunStillNeverEntersThePinAgain) {
    test::TempDir dir;
    // Not a directory: no write can succeed there, not even as root.
    test::writeFile(dir.file(QStringLiteral("state")), "a file");
    const QString path = dir.file(QStringLiteral("state/") + kSimPinFileName);
    Memory m(path);
    m.memory.refuse(kIccid, kPin);
    m.memory.refuse(kIccid, kPin);
    ASSERT_EQ(m.warnings.size(), 1) << m.warnings.join(u'\n').toStdString();
    EXPECT_TRUE(m.warnings[0].startsWith(QStringLiteral("warning: "))) << m.warnings[0].toStdString();
    EXPECT_TRUE(m.warnings[0].contains(path)) << m.warnings[0].toStdString();
    EXPECT_FALSE(m.warnings[0].contains(kPin));
    EXPECT_TRUE(m.memory.refused(kIccid, kPin)) << "kept for the run";
    EXPECT_FALSE(m.memory.refused(kIccid, QStringLiteral("8643")));
    EXPECT_FALSE(Memory(path).memory.refused(kIccid, kPin)) << "a new run has nothing to read";
}

// The PIN becomes *** only where no digit touches it on either side, so it is left alone inside a
// longer number. An empty PIN leaves the text unchanged.
TEST(ScrubPin, ThePinGoesWhereItStandsAloneNotInsideLongerNumbers) {
    struct Case {
        const char* text;
        const char* pin;
        const char* scrubbed;
    } const cases[] = {
        {"pin=8642 refused", "8642", "pin=*** refused"},
        {"8642", "8642", "***"},
        {"AT+CPIN=\"8642\"", "8642", "AT+CPIN=\"***\""},
        {"8642 and 8642", "8642", "*** and ***"},
        {"to +8613886420000", "8642", "to +8613886420000"},
        {"row 186421", "8642", "row 186421"},
        {"86428642", "8642", "86428642"},
        {"anything", "", "anything"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scrubPin(QString::fromUtf8(c.text), QString::fromUtf8(c.pin)),
                  QString::fromUtf8(c.scrubbed))
            << c.text;
}

// pin= is 4 to 8 digits or nothing, and a bad one is said without its value;
// smsc= is a number as the modem library takes one.
TEST(SimSettings, APinOrAServiceCentreThatIsNoneIsSaidAndNotUsed) {
    // For each case the test writes a one-key sys.ini under [connection] and reads it through
    // Settings, collecting its reported lines.
    struct Case {
        const char* key;
        const char* value;
        bool good;
    } const cases[] = {
        {"pin", "8642", true},
        {"pin", "12345678", true},
        {"pin", "123", false},
        {"pin", "123456789", false},
        {"pin", "86a2", false},
        {"pin", "", true},
        {"smsc", "+8613800100500", true},
        {"smsc", "+86 138-0010-0500", true},
        {"smsc", "13800100500", true},
        {"smsc", "not a number", false},
        {"smsc", "+86+138", false},
        {"smsc", "+123456789012345678901", false},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        const QString path = dir.file(QStringLiteral("sys.ini"));
        test::writeFile(path, QByteArray("[connection]\n") + c.key + "=" + c.value + "\n");
        const IniFile ini(path);
        QStringList lines;
        const Settings settings(ini, [&](const QString& l) { lines << l; });
        // Finds the SettingKey entry whose name matches the case. If names repeat, the last match
        // wins.
        const SettingKey* key = nullptr;
        for (const SettingKey& k : settingKeys())
            if (QLatin1String(k.key) == QLatin1String(c.key))
                key = &k;
        ASSERT_NE(key, nullptr);
        // has_value means the value was rejected. The smsc cases accept spaces and hyphens and one
        // leading plus, but refuse 21 digits.
        EXPECT_EQ(
            settingValueProblem(*key, QString::fromLatin1(c.key), QString::fromUtf8(c.value)).has_value(),
            !c.good);
        // The pin key is of type Secret. A bad PIN leaves pin() empty and yields one warning that
        // does not quote "pin=" with its value.
        if (QLatin1String(c.key) == QLatin1String("pin")) {
            EXPECT_EQ(key->type, SettingType::Secret);
            EXPECT_EQ(settings.pin(), c.good ? QString::fromUtf8(c.value) : QString());
            EXPECT_EQ(lines.size(), c.good ? 0 : 1);
            for (const QString& l : lines) {
                EXPECT_TRUE(l.startsWith(QStringLiteral("warning: "))) << l.toStdString();
                EXPECT_FALSE(l.contains(QStringLiteral("pin=") + QString::fromUtf8(c.value)))
                    << l.toStdString();
            }
        } else {
            // For smsc, the test expects Settings to return the text as written in every case.
            EXPECT_EQ(settings.smsc(), QString::fromUtf8(c.value));
        }
    }
}

}  // namespace
}  // namespace smsdp
