// How the drain of one PostgreSQL queue grows with the number of gateways,
// each a headless smsdp process with its own simulated modem on a 9600 bit/s
// line (10 bits a byte, both ways) whose network takes 2 s to answer each
// PDU. One gateway drains a short queue, for its rate; then N gateways
// (default 32) drain one queue of M messages (default 2,000), at a 10 ms
// poll interval. A message takes a gateway about 2.2 s, so one gateway alone
// would need over an hour for the whole queue: its rate on the short queue
// stands for it. A rate counts from the first message any modem received to
// the last, leaving out each gateway's first. The line's limit for a gateway
// is the time its modem's line needs for the same messages:
//   per part: (AT+CMGS=<n>\r, \r\n> , the PDU in hex and Ctrl-Z,
//              \r\n+CMGS: <mr>\r\n\r\nOK\r\n) x 10 / 9600 s + the network's 2 s
//
// The messages have mixed priorities (9, 5, 0, -1, in that order of
// urgency, queued mixed); each run shows
//  - every row against what the simulators received (sent once, never lost,
//    never twice),
//  - the mean place in the order of sending of each priority, against the
//    place it would have if the queue went strictly by priority,
//  - the server's time for each kind of statement the gateways ran while
//    rows were waiting (mean, p50, p99), the claim's among them: the gateways'
//    sessions log every statement with its duration (log_min_duration_statement=0
//    in their connection options), and the server's log is read back, so the
//    server must be on this machine and log to a file (pg_ctl -l),
//  - the server's CPU seconds over the run: the postmaster and its children,
//    live (/proc/<pid>/stat) and ended (the postmaster's cutime and cstime),
//  - the memory and file handles of the gateways and of this process (which
//    holds every simulator).
//
//   scale_bench [gateways] [messages] [messages for one gateway]
//               (default 32 2000 30; needs SMSDP_TEST_PG)
#include "modem/pdu/submit.h"
#include "tests/faults/FaultHarness.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <unistd.h>
#include <vector>

using namespace smsdp;
using namespace smsdp::faults;

namespace {

constexpr int kLineRate = 9600;
constexpr int kNetworkDelayMs = 2000;  // the network's answer to each PDU
constexpr int kIntervalMs = 10;
constexpr int kPriorities[] = {9, 5, 0, -1};

// The seconds the line needs for the k-th message (1-based) a modem takes,
// all messages being of one length; the simulator numbers references from 1.
double limitSeconds(const Message& m, int k) {
    const sms::pdu::EncodedSubmit e =
        sms::pdu::encodeSubmit(m.number.toStdString(), m.text.toUtf8().toStdString(), 1);
    double seconds = 0;
    for (const sms::pdu::SubmitPart& p : e.parts) {
        const size_t bytes = ("AT+CMGS=" + std::to_string(p.tpduOctets) + "\r").size() + 4 + p.hex.size() +
                             1 + ("\r\n+CMGS: " + std::to_string(k % 256) + "\r\n\r\nOK\r\n").size();
        seconds += static_cast<double>(bytes) * 10.0 / kLineRate + kNetworkDelayMs / 1000.0;
    }
    return seconds;
}

// Mixed priorities, queued in no order: a tenth 9, a fifth 5, a tenth -1, the rest 0.
int priorityOf(int i) {
    switch (i % 10) {
        case 0:
            return 9;
        case 1:
        case 2:
            return 5;
        case 3:
            return -1;
        default:
            return 0;
    }
}

// Queued in order, one transaction, each with its priority.
void queueMessages(Database& db, const std::vector<Message>& messages) {
    QSqlDatabase& h = db.handle();
    if (!h.transaction())
        throw db.error(QStringLiteral("begin"), h.lastError());
    try {
        for (size_t i = 0; i < messages.size(); ++i)
            db.runCached(QStringLiteral("insert into OutBox (Mbno, Msg, Priority) values (?, ?, ?)"),
                         {messages[i].number, messages[i].text, priorityOf(static_cast<int>(i))})
                .finish();
    } catch (...) {
        h.rollback();
        throw;
    }
    if (!h.commit())
        throw db.error(QStringLiteral("commit"), h.lastError());
}

qint64 scalar(Database& db, const QString& sql) {
    QSqlQuery q = db.run(sql);
    return q.next() ? q.value(0).toLongLong() : -1;
}

// ------------------------------------------------------------ the server

// Fields of /proc/<pid>/stat after the command (field 3 on), or empty.
QList<QByteArray> statFields(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = f.readAll();
    const qsizetype close = all.lastIndexOf(')');
    return close < 0 ? QList<QByteArray>{} : all.mid(close + 2).trimmed().split(' ');
}

// CPU seconds of the postmaster, its children that ended, and those alive.
double serverCpuSeconds(qint64 postmaster) {
    const double tick = double(::sysconf(_SC_CLK_TCK));
    const QList<QByteArray> own = statFields(postmaster);
    if (own.size() < 15)
        return -1;
    // utime, stime, cutime, cstime: fields 14..17, here 11..14.
    double ticks = own[11].toDouble() + own[12].toDouble() + own[13].toDouble() + own[14].toDouble();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == postmaster)
            continue;
        const QList<QByteArray> f = statFields(pid);
        if (f.size() > 12 && f[1].toLongLong() == postmaster)  // ppid
            ticks += f[11].toDouble() + f[12].toDouble();
    }
    return ticks / tick;
}

// The server as seen from this machine: its postmaster (the parent of our
// session's backend) and the file its log goes to (its standard error).
struct Server {
    qint64 postmaster = -1;
    QString log;  // empty when it is not a regular file here
};

Server findServer(Database& db) {
    Server s;
    const qint64 backend = scalar(db, QStringLiteral("select pg_backend_pid()"));
    const QList<QByteArray> f = statFields(backend);
    if (f.size() > 1)
        s.postmaster = f[1].toLongLong();
    const QFileInfo err(QStringLiteral("/proc/%1/fd/2").arg(s.postmaster));
    const QString target = err.symLinkTarget();
    if (!target.isEmpty() && QFileInfo(target).isFile())
        s.log = target;
    return s;
}

qint64 fileSize(const QString& path) {
    return path.isEmpty() ? -1 : QFileInfo(path).size();
}

struct Timing {
    QString statement;
    std::vector<double> ms;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(double(v.size()) * p))];
}

// The claim marks a waiting row "发送中" (V2) and clears V1 in one statement.
bool isClaim(const QString& statement) {
    static const QRegularExpression claim(QStringLiteral(R"(update OutBox set V2 = \$\d+, V1 = null)"),
                                          QRegularExpression::CaseInsensitiveOption);
    return claim.match(statement).hasMatch();
}

bool isFinish(const QString& statement) {
    return statement.startsWith(QStringLiteral("update OutBox set V1 ="), Qt::CaseInsensitive);
}

const QString kClaimTook = QStringLiteral("the claim, when it took a row");
const QString kClaimNone = QStringLiteral("the claim, when it found none");

// The durations the gateways' sessions logged from byte `from` to `to` of
// the server's log, by statement (a claim whose session ended before a finish counts in neither kind). A
// prepared statement is logged as "EXECUTE <name> (values)" with its text in the DETAIL line after it, or in
// the PREPARE logged earlier in the session (read from `prepared` on). The
// log does not say whether a claim took a row: one that did is followed in
// its session by the finish of that row before the session's next claim.
std::vector<Timing> statementTimes(const QString& log, qint64 prepared, qint64 from, qint64 to) {
    QFile f(log);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(prepared))
        return {};
    static const QRegularExpression durationLine(
        QStringLiteral(R"(\[(\d+)\] LOG:  duration: ([0-9.]+) ms  statement: (.*)$)"));
    static const QRegularExpression prepareText(QStringLiteral(R"(^PREPARE (\S+) AS (.*)$)"),
                                                QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression executeName(QStringLiteral(R"(^EXECUTE (\S+))"),
                                                QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression detailLine(QStringLiteral(R"(\[(\d+)\] DETAIL:  prepare: (.*)$)"));
    struct Executed {
        QString pid, statement;  // a prepared one's "pid name" until its text is known
        bool prepared;
        double ms;
    };
    QHash<QString, QString> texts;   // "pid name" -> statement
    std::vector<Executed> executed;  // in the order of the log
    for (qint64 at = prepared; at < to && !f.atEnd();) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        const qint64 start = at;
        at = f.pos();
        if (const auto d = detailLine.match(line); d.hasMatch()) {
            if (const auto p = prepareText.match(d.captured(2)); p.hasMatch())
                texts.insert(d.captured(1) + u' ' + p.captured(1), p.captured(2));
            continue;
        }
        const auto m = durationLine.match(line);
        if (!m.hasMatch())
            continue;
        const QString pid = m.captured(1), statement = m.captured(3);
        if (const auto p = prepareText.match(statement); p.hasMatch()) {
            texts.insert(pid + u' ' + p.captured(1), p.captured(2));
            continue;
        }
        if (start < from)
            continue;
        if (const auto e = executeName.match(statement); e.hasMatch())
            executed.push_back({pid, pid + u' ' + e.captured(1), true, m.captured(2).toDouble()});
        else
            executed.push_back({pid, statement.left(100), false, m.captured(2).toDouble()});
    }
    std::map<QString, Timing> byText;
    QHash<QString, double> openClaim;  // pid -> the ms of its last claim not yet followed by a finish
    for (Executed& e : executed) {
        if (e.prepared)
            e.statement = texts.value(e.statement, QStringLiteral("(a prepared statement not in the log)"));
        if (isClaim(e.statement)) {
            if (openClaim.contains(e.pid))
                byText[kClaimNone].ms.push_back(openClaim.value(e.pid));
            openClaim.insert(e.pid, e.ms);
            continue;
        }
        if (isFinish(e.statement) && openClaim.contains(e.pid))
            byText[kClaimTook].ms.push_back(openClaim.take(e.pid));
        byText[e.statement].ms.push_back(e.ms);
    }
    std::vector<Timing> out;
    for (auto& [text, t] : byText) {
        t.statement = text;
        out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end(),
              [](const Timing& a, const Timing& b) { return a.ms.size() > b.ms.size(); });
    return out;
}

// ------------------------------------------------------------ one run

int openFiles(qint64 pid) {
    return static_cast<int>(
        QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot).size());
}

struct Drain {
    int gateways = 0, messages = 0;
    double perMinute = 0;  // measured
    double limitPerMinute = 0;
    double seconds = 0;  // first arrival to last
    Verdict verdict;
    int receivedTwice = 0;
    std::map<int, std::pair<double, double>> meanPlace;  // priority -> measured, strict order
    std::vector<Timing> statements;                      // of the gateways, from the fill to their stop
    double serverCpu = -1;                               // s, from the fill to the last message
    int connections = 0;
    long gatewayRssMaxKiB = 0, gatewayRssSumKiB = 0, ownRssKiB = 0;
    int gatewayFilesMax = 0, ownFiles = 0;
};

Drain drain(int gateways, int count) {
    auto queue = Queue::postgres(sharedPgUrl());
    // Every statement of the gateways' sessions goes to the server's log with its duration.
    QString con = queue->connectionString();
    if (!con.contains(QStringLiteral("options=")) ||
        con.indexOf(u'&', con.indexOf(QStringLiteral("options="))) >= 0)
        throw Error(QStringLiteral("the queue's connection string does not end in its options: ") + con);
    con += QStringLiteral("%20-c%20log_min_duration_statement%3D0");

    std::vector<Message> messages;
    QHash<QString, int> priority;
    for (int i = 0; i < count; ++i) {
        messages.push_back({QStringLiteral("+8613900%1").arg(i, 5, 10, QLatin1Char('0')),
                            QStringLiteral("Scale test %1: your parcel is on its way and arrives tomorrow.")
                                .arg(i, 5, 10, QLatin1Char('0'))});
        priority.insert(messages.back().text, priorityOf(i));
    }

    const Server server = findServer(queue->db());
    const qint64 logAtStart = fileSize(server.log);

    struct Member {
        Scratch scratch;
        std::unique_ptr<modemsim::ModemSim> sim;
        std::unique_ptr<GatewayProcess> gw;
        std::vector<qint64> arrivals;
    };
    std::vector<std::unique_ptr<Member>> members;
    for (int g = 0; g < gateways; ++g) {
        auto m = std::make_unique<Member>();
        m->sim = std::make_unique<modemsim::ModemSim>(modemsim::Behaviour{}, m->scratch.modemLink());
        m->scratch.writeSettings(con, kIntervalMs, "name=scale-" + QByteArray::number(g) + "\n");
        m->gw = std::make_unique<GatewayProcess>(m->scratch.settingsPath(), Surface::Headless, false);
        members.push_back(std::move(m));
    }
    // Every gateway connects to its quick modem first; then the modems' line
    // and network slow down and the queue fills.
    for (auto& m : members) {
        if (!m->gw->start() ||
            m->gw->waitForLine(QRegularExpression(QStringLiteral("modem connected")), 15000) < 0) {
            std::printf("a gateway did not connect:\n%s", m->gw->transcript().toUtf8().constData());
            std::exit(1);
        }
        modemsim::Behaviour slow;
        slow.lineRate = kLineRate;
        slow.networkDelayMs = kNetworkDelayMs;
        m->sim->setBehaviour(slow);
    }
    const qint64 logAtFill = fileSize(server.log);
    const double cpuAtFill = serverCpuSeconds(server.postmaster);
    queueMessages(queue->db(), messages);

    std::vector<std::pair<qint64, QString>> order;  // arrival time, text
    Drain d;
    d.gateways = gateways;
    d.messages = count;
    const size_t total = messages.size();
    const int budgetMs = int(count / gateways + 1) * (4 * kNetworkDelayMs + 2000) + 60000;
    const bool all = waitUntil(
        [&] {
            size_t n = 0;
            for (auto& m : members) {
                m->gw->pump(0);  // every gateway's journal is read, so none blocks on a full pipe
                const std::vector<modemsim::Received> got = m->sim->received();
                const qint64 now = nowMs();
                while (m->arrivals.size() < got.size()) {
                    order.emplace_back(now, QString::fromStdString(got[m->arrivals.size()].text));
                    m->arrivals.push_back(now);
                }
                n += got.size();
            }
            return n >= total;
        },
        budgetMs, members[0]->gw.get());
    const double cpuAtEnd = serverCpuSeconds(server.postmaster);
    d.connections = int(
        scalar(queue->db(),
               QStringLiteral("select count(*) from pg_stat_activity where datname = current_database()")));
    for (auto& m : members) {
        const long rss = residentKiB(m->gw->pid());
        d.gatewayRssMaxKiB = std::max(d.gatewayRssMaxKiB, rss);
        d.gatewayRssSumKiB += rss;
        d.gatewayFilesMax = std::max(d.gatewayFilesMax, openFiles(m->gw->pid()));
    }
    d.ownRssKiB = residentKiB(QCoreApplication::applicationPid());
    d.ownFiles = openFiles(QCoreApplication::applicationPid());
    for (auto& m : members)
        m->gw->stop();
    const qint64 logAtEnd = fileSize(server.log);  // with the last messages' finish
    if (!all) {
        std::printf("not every message arrived in time\n");
        std::exit(1);
    }

    std::vector<modemsim::Received> received, unconfirmed;
    for (auto& m : members) {
        for (const modemsim::Received& r : m->sim->received())
            received.push_back(r);
        for (const modemsim::Received& r : m->sim->unconfirmed())
            unconfirmed.push_back(r);
    }
    d.verdict = check(queue->snapshot(), messages, received, unconfirmed, Expectations{});
    std::map<std::string, int> times;
    for (const modemsim::Received& r : received)
        ++times[r.text];
    for (const auto& [text, n] : times)
        d.receivedTwice += n > 1;

    // Places in the order of sending (1-based), by priority, against the
    // places a strict order (priority, then ID) gives.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::map<int, std::pair<double, int>> measured, strict;
    for (size_t i = 0; i < order.size(); ++i) {
        auto& [sum, n] = measured[priority.value(order[i].second)];
        sum += double(i + 1);
        ++n;
    }
    std::vector<int> byPriority(messages.size());
    std::iota(byPriority.begin(), byPriority.end(), 0);
    std::stable_sort(byPriority.begin(), byPriority.end(),
                     [](int a, int b) { return priorityOf(a) > priorityOf(b); });
    for (size_t i = 0; i < byPriority.size(); ++i) {
        auto& [sum, n] = strict[priorityOf(byPriority[i])];
        sum += double(i + 1);
        ++n;
    }
    for (int p : kPriorities)
        if (measured[p].second > 0)
            d.meanPlace[p] = {measured[p].first / measured[p].second, strict[p].first / strict[p].second};

    qint64 first = INT64_MAX, last = 0;
    int counted = 0;
    for (auto& m : members) {
        if (m->arrivals.empty())
            continue;
        first = std::min(first, m->arrivals.front());
        last = std::max(last, m->arrivals.back());
        const int n = static_cast<int>(m->arrivals.size());
        counted += n - 1;
        double seconds = 0;
        for (int k = 2; k <= n; ++k)
            seconds += limitSeconds(messages.front(), k);
        d.limitPerMinute += n > 1 ? (n - 1) * 60.0 / seconds : 0;
    }
    d.seconds = (last - first) / 1000.0;
    d.perMinute = counted * 60.0 / d.seconds;
    if (cpuAtFill >= 0 && cpuAtEnd >= 0)
        d.serverCpu = cpuAtEnd - cpuAtFill;
    if (!server.log.isEmpty())
        d.statements = statementTimes(server.log, logAtStart, logAtFill, logAtEnd);
    return d;
}

void report(const Drain& d) {
    std::printf(
        "\n%d gateway%s, %d messages: %.2f messages/min over %.1f s, line's limit %.2f: %.1f %% of it\n",
        d.gateways, d.gateways == 1 ? "" : "s", d.messages, d.perMinute, d.seconds, d.limitPerMinute,
        100.0 * d.perMinute / d.limitPerMinute);
    std::printf("  rows against the simulators: %s; received twice: %d\n",
                d.verdict.ok() ? "every row as it should be" : "VIOLATIONS", d.receivedTwice);
    std::printf("  %s\n", d.verdict.tally.text().toUtf8().constData());
    if (!d.verdict.ok())
        std::printf("%s\n", d.verdict.text().toUtf8().constData());
    std::printf("  mean place in the order of sending, by priority (strict order's in brackets):");
    for (int p : kPriorities)
        if (d.meanPlace.count(p))
            std::printf("  %d: %.0f (%.0f)", p, d.meanPlace.at(p).first, d.meanPlace.at(p).second);
    bool earlier = true;
    double before = 0;
    for (int p : kPriorities) {
        if (!d.meanPlace.count(p))
            continue;
        earlier = earlier && d.meanPlace.at(p).first > before;
        before = d.meanPlace.at(p).first;
    }
    std::printf("\n  higher priorities sent earlier on the whole: %s\n", earlier ? "yes" : "NO");
    if (d.statements.empty()) {
        std::printf("  statement times: the server's log cannot be read from here\n");
    } else {
        // The two kinds of claim first, then the most frequent statements.
        std::vector<const Timing*> shown;
        for (const Timing& t : d.statements)
            if (t.statement == kClaimTook || t.statement == kClaimNone)
                shown.push_back(&t);
        for (const Timing& t : d.statements)
            if (t.statement != kClaimTook && t.statement != kClaimNone && shown.size() < 10)
                shown.push_back(&t);
        std::printf("  the server's time per statement of the gateways, from the fill to their stop:\n");
        for (const Timing* t : shown) {
            const double mean = std::accumulate(t->ms.begin(), t->ms.end(), 0.0) / double(t->ms.size());
            std::printf("    %6zu x  mean %7.3f ms  p50 %7.3f ms  p99 %7.3f ms  max %8.3f ms  %s\n",
                        t->ms.size(), mean, percentile(t->ms, 0.5), percentile(t->ms, 0.99),
                        *std::max_element(t->ms.begin(), t->ms.end()),
                        t->statement.left(80).toUtf8().constData());
        }
    }
    std::printf(
        "  server CPU: %.2f s from the fill to the last message, %.1f ms a message; %d sessions on the "
        "queue's database\n",
        d.serverCpu, 1000.0 * d.serverCpu / d.messages, d.connections);
    std::printf(
        "  memory: gateways %ld KiB each at most, %ld KiB together; this process (the simulators) %ld KiB; "
        "open files: a gateway %d at most, this process %d\n",
        d.gatewayRssMaxKiB, d.gatewayRssSumKiB, d.ownRssKiB, d.gatewayFilesMax, d.ownFiles);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (sharedPgUrl().isEmpty()) {
        std::printf("SMSDP_TEST_PG is not set\n");
        return 1;
    }
    const int gateways = argc > 1 ? std::max(1, std::atoi(argv[1])) : 32;
    const int messages = argc > 2 ? std::max(gateways * 3, std::atoi(argv[2])) : 2000;
    const int forOne = argc > 3 ? std::max(3, std::atoi(argv[3])) : 30;
    std::printf(
        "%d bit/s, the network's answer %d ms, poll %d ms; one gateway on %d messages, then %d "
        "gateways on %d\n",
        kLineRate, kNetworkDelayMs, kIntervalMs, forOne, gateways, messages);
    try {
        const Drain one = drain(1, forOne);
        report(one);
        const Drain many = drain(gateways, messages);
        report(many);
        std::printf("\nspeed-up: %.2fx (%d gateways against 1; %.0f %% of %dx)\n",
                    many.perMinute / one.perMinute, gateways,
                    100.0 * many.perMinute / one.perMinute / gateways, gateways);
    } catch (const Error& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
