// The clock of webhook delivery: how long a receiver has to answer, when a
// failed delivery is tried again, when it is given up, and how often the
// queue of deliveries is looked at.
//
// A delivery is done when the receiver answers 2xx within `timeout`
// (10 s). Anything else (another status, no answer, a refused connection, a
// certificate that does not check) is tried again after 10 s, then 20 s,
// 40 s, ... doubling up to one try an hour, until 24 h after the first try;
// one last try comes at that moment, and when it fails too the delivery is
// dead (kept, counted, and replayable through the API).
//
// Hidden knobs for tests and benchmarks, read by fromEnvironment() (whole
// numbers; anything else keeps the default): SMSDP_WEBHOOK_TIMEOUT_MS,
// SMSDP_WEBHOOK_RETRY_S (the first wait), SMSDP_WEBHOOK_RETRY_MAX_S,
// SMSDP_WEBHOOK_GIVE_UP_S, SMSDP_WEBHOOK_LEASE_S.
#pragma once

#include <QDateTime>
#include <chrono>
#include <optional>

namespace smsdp::api {

struct WebhookTiming {
    std::chrono::milliseconds timeout{10000};
    std::chrono::seconds firstRetry{10};
    std::chrono::seconds maxRetry{3600};
    std::chrono::seconds giveUp{24 * 3600};
    // How long a claimed delivery belongs to the process that claimed it:
    // well over `timeout`, so that a live process's try is never taken over;
    // when the process died mid-delivery, another (or its successor) tries
    // again once the lease is over.
    std::chrono::seconds lease{60};
    // How often the queue is read: SQLite has no notification, and a
    // PostgreSQL listener that lost its session falls back to it.
    std::chrono::milliseconds poll{500};
    // While a PostgreSQL listener wakes the delivery at each commit, the
    // queue is still read this often, for what no notification announces
    // (a retry that falls due, a lease that ran out).
    std::chrono::milliseconds listeningPoll{5000};
    // How often gateways whose rows went silent are looked for.
    std::chrono::seconds silentCheck{30};
    // Requests in flight at once, at most, per process.
    int maxInFlight = 16;

    static WebhookTiming fromEnvironment();

    // The wait after the `failedTries`-th failed try in a row (1: the first):
    // firstRetry doubled each time, at most maxRetry.
    std::chrono::seconds retryDelay(int failedTries) const;

    // When to try again after try number `failedTries` failed at `now`, the
    // first try having been at `firstTry`: nothing when the delivery is given
    // up (the try at or after firstTry + giveUp failed).
    std::optional<QDateTime> nextTry(int failedTries, const QDateTime& firstTry, const QDateTime& now) const;
};

}  // namespace smsdp::api
