// The webhook signature and the retry schedule, without a database or a
// socket: the HMAC against RFC 4231's vector and OpenSSL, the receiver's
// check against every way a request can be tampered with, and the backoff
// from the first retry to the day's end.
#include "api/WebhookSignature.h"
#include "api/WebhookTiming.h"
#include "tests/api/WebhookReceiver.h"

#include <QDateTime>
#include <gtest/gtest.h>
#include <vector>

namespace smsdp::api {
namespace {

using namespace std::chrono_literals;

// RFC 4231, test case 7: a key and data longer than SHA-256's block. The
// data holds one ".", so it stands as timestamp "." body.
TEST(WebhookSignature, MatchesRfc4231) {
    const QByteArray key(131, '\xaa');
    // The vector's data is split at its only "." into timestamp and body, so the body begins with
    // a space. Rejoined as timestamp "." body, it gives back the exact bytes that were signed.
    const QByteArray timestamp =
        "This is a test using a larger than block-size key and a larger than block-size data";
    const QByteArray body = " The key needs to be hashed before being used by the HMAC algorithm.";
    EXPECT_EQ(webhookSignature(key, timestamp, body),
              "sha256=9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
}

TEST(WebhookSignature, MatchesOpenSsl) {
    struct Case {
        const char* name;
        QByteArray secret, timestamp, body;
    };
    // The cases cover an empty body, all 256 byte values, multi-byte UTF-8 and a 100000-byte body,
    // each checked against a separate OpenSSL HMAC.
    const std::vector<Case> cases = {
        {"json body", "0123456789abcdef0123", "1797552000", R"({"id":1,"type":"message.sent"})"},
        {"empty body", "0123456789abcdef0123", "1797552000", ""},
        {"bytes of every value", "k3y-with-punctuation!#$%", "1",
         [] {
             QByteArray b;
             for (int i = 0; i < 256; ++i)
                 b.append(static_cast<char>(i));
             return b;
         }()},
        {"utf-8 text", "s3cr3t-s3cr3t-s3cr3t", "1797552000", "{\"text\":\"短信到了\"}"},
        {"a long body", QByteArray(64, 'k'), "1797552000", QByteArray(100000, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray ours = webhookSignature(c.secret, c.timestamp, c.body);
        EXPECT_EQ(ours, test::opensslSignature(c.secret, c.timestamp, c.body));
        EXPECT_TRUE(ours.startsWith("sha256="));
        // 7 is the length of "sha256=", and 64 is the hex length of a 32-byte SHA-256 digest.
        EXPECT_EQ(ours.size(), 7 + 64);
    }
}

TEST(WebhookSignature, ReceiverCheck) {
    const QByteArray secret = "whole-secret-of-the-hook";
    const qint64 now = 1797552000;
    const QByteArray ts = QByteArray::number(now);
    const QByteArray body = R"({"data":{"id":17},"id":5,"type":"message.sent"})";
    const QByteArray good = webhookSignature(secret, ts, body);
    QByteArray flipped = body;
    // Changes one byte of the body and keeps its length, so only the content differs from what was
    // signed.
    flipped[10] = '8';
    struct Case {
        const char* name;
        QByteArray secret, timestamp, body, signature;
        qint64 now;
        bool valid;
    };
    // Case-insensitive hex is accepted. A timestamp exactly kSignatureToleranceS old is accepted,
    // and one second older or newer than the tolerance allows is rejected. A non-numeric or
    // negative timestamp is rejected even when it is correctly signed. A signature without the
    // prefix, an empty one or a shortened one is rejected too.
    const std::vector<Case> cases = {
        {"as sent", secret, ts, body, good, now, true},
        {"upper-case hex", secret, ts, body, "sha256=" + good.mid(7).toUpper(), now, true},
        {"at the tolerance's edge", secret, ts, body, good, now + kSignatureToleranceS, true},
        {"another secret", "whole-secret-of-the-hoo", ts, body, good, now, false},
        {"one byte of the body changed", secret, ts, flipped, good, now, false},
        {"the body cut short", secret, ts, body.chopped(1), good, now, false},
        {"another timestamp", secret, QByteArray::number(now + 1), body, good, now, false},
        {"replayed later", secret, ts, body, good, now + kSignatureToleranceS + 1, false},
        {"from the future", secret, ts, body, good, now - kSignatureToleranceS - 1, false},
        {"timestamp not a number", secret, "17975520x0", body, webhookSignature(secret, "17975520x0", body),
         now, false},
        {"negative timestamp", secret, "-1", body, webhookSignature(secret, "-1", body), -1, false},
        {"no prefix", secret, ts, body, good.mid(7), now, false},
        {"empty signature", secret, ts, body, "", now, false},
        {"the hex cut short", secret, ts, body, good.chopped(2), now, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(webhookSignatureValid(c.secret, c.timestamp, c.body, c.signature, c.now), c.valid);
    }
}

// The delay after the n-th failure is 10 s × 2^(n−1), capped at 3600 s. For example, n = 9 gives
// 2560 and n = 10 would be 5120, so it is cut to 3600. A count of 100000 still gives the cap.
TEST(WebhookTiming, DoublesFromTenSecondsToAnHour) {
    const WebhookTiming t;
    const std::vector<std::pair<int, qint64>> table = {
        {1, 10},   {2, 20},   {3, 40},    {4, 80},    {5, 160},   {6, 320},       {7, 640},
        {8, 1280}, {9, 2560}, {10, 3600}, {11, 3600}, {40, 3600}, {100000, 3600},
    };
    for (const auto& [failed, seconds] : table) {
        SCOPED_TRACE(failed);
        EXPECT_EQ(t.retryDelay(failed).count(), seconds);
    }
}

// nextTry gives now + retryDelay(failed) but never later than first + giveUp. When now has already
// reached that point, it gives nothing and the delivery is dead.
TEST(WebhookTiming, NextTryAndGivingUp) {
    const WebhookTiming t;
    const QDateTime first = QDateTime::fromSecsSinceEpoch(1797552000, Qt::UTC);
    const qint64 day = 24 * 3600;
    struct Case {
        const char* name;
        int failed;
        qint64 nowAfterFirst;             // seconds
        std::optional<qint64> nextAfter;  // seconds after first; nothing: dead
    };
    // Traced: 3 failures at 30 s gives 30 + 40 = 70. With 30 failures at day − 100 s, the 3600 s
    // wait would pass the day's end, so the next try is set at the day's end itself.
    const std::vector<Case> cases = {
        {"the first try failed", 1, 0, 10},
        {"the third failed", 3, 30, 70},
        {"hourly by now", 12, 20000, 23600},
        {"the last wait is cut at the day's end", 30, day - 100, day},
        {"the try at the day's end failed", 31, day, std::nullopt},
        {"a try after the day's end failed", 31, day + 5, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto next = t.nextTry(c.failed, first, first.addSecs(c.nowAfterFirst));
        ASSERT_EQ(next.has_value(), c.nextAfter.has_value());
        if (next)
            EXPECT_EQ(first.secsTo(*next), *c.nextAfter);
    }
    // Without a recorded first try, the failed one is the first.
    const QDateTime now = first.addSecs(77);
    // A null first try counts from now, so the next try is 10 s after now.
    EXPECT_EQ(now.secsTo(*t.nextTry(1, QDateTime(), now)), 10);
    WebhookTiming never = t;
    // With giveUp at zero, the first failure is already past the deadline, so the delivery is dead
    // at once.
    never.giveUp = 0s;
    EXPECT_FALSE(never.nextTry(1, now, now));
}

// A receiver that never answers 2xx, each try made on time: the tries of a
// whole day, at the schedule's gaps, the last at exactly 24 h.
TEST(WebhookTiming, ADayOfTries) {
    const WebhookTiming t;
    const QDateTime first = QDateTime::fromSecsSinceEpoch(1797552000, Qt::UTC);
    std::vector<qint64> tries{0};
    for (int failed = 1;; ++failed) {
        // Each next try is asked for at the moment the previous one was due, so the gaps are
        // exactly the schedule's.
        const auto next = t.nextTry(failed, first, first.addSecs(tries.back()));
        if (!next)
            break;
        tries.push_back(first.secsTo(*next));
        // Stops the loop if nextTry never gives up.
        ASSERT_LT(tries.size(), 100u);
    }
    EXPECT_EQ(tries.back(), 24 * 3600);
    const std::vector<qint64> opening(tries.begin(), tries.begin() + 5);
    // Running sums of the waits 10, 20, 40 and 80.
    EXPECT_EQ(opening, (std::vector<qint64>{0, 10, 30, 70, 150}));
    for (size_t i = 1; i < tries.size(); ++i)
        EXPECT_LE(tries[i] - tries[i - 1], 3600) << "try " << i;
    EXPECT_EQ(tries.size(), 33u);  // 10 s .. 2560 s (9 waits), then 22 of an hour and the last, shorter
}

TEST(WebhookTiming, KnobsFromTheEnvironment) {
    struct Knob {
        const char* name;
        const char* value;
    };
    const std::vector<Knob> knobs = {{"SMSDP_WEBHOOK_TIMEOUT_MS", "750"},
                                     {"SMSDP_WEBHOOK_RETRY_S", "1"},
                                     {"SMSDP_WEBHOOK_RETRY_MAX_S", "4"},
                                     {"SMSDP_WEBHOOK_GIVE_UP_S", "9"},
                                     {"SMSDP_WEBHOOK_LEASE_S", "3"}};
    // Every knob gets a valid whole number, and each one must reach its own field.
    for (const Knob& k : knobs)
        qputenv(k.name, k.value);
    const WebhookTiming set = WebhookTiming::fromEnvironment();
    EXPECT_EQ(set.timeout, 750ms);
    EXPECT_EQ(set.firstRetry, 1s);
    EXPECT_EQ(set.maxRetry, 4s);
    EXPECT_EQ(set.giveUp, 9s);
    EXPECT_EQ(set.lease, 3s);
    // Anything but a whole number in range keeps the default.
    for (const char* bad : {"", "x", "-5", "0.5"}) {
        for (const Knob& k : knobs)
            qputenv(k.name, bad);
        const WebhookTiming kept = WebhookTiming::fromEnvironment();
        EXPECT_EQ(kept.timeout, 10000ms) << bad;
        EXPECT_EQ(kept.firstRetry, 10s) << bad;
        EXPECT_EQ(kept.maxRetry, 3600s) << bad;
        EXPECT_EQ(kept.lease, 60s) << bad;
    }
    // Unsets the knobs so that later tests read the defaults.
    for (const Knob& k : knobs)
        qunsetenv(k.name);
}

}  // namespace
}  // namespace smsdp::api
