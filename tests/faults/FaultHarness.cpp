/*
 * Supports fault-injection tests of a gateway process that sends queued SMS messages. It builds
 * uniquely tagged test messages, seeds and reads an OutBox queue in SQLite or PostgreSQL, and runs
 * the gateway executable as a child whose merged output is collected line by line. check()
 * compares the final table snapshot with what the simulated modem reports and lists every broken
 * invariant. Support types start a private PostgreSQL cluster, hold an exclusive SQLite write
 * lock, and run a loopback TCP proxy whose forwarding can be stalled or cut on command. All
 * timeouts and line timestamps read one process-wide monotonic clock through nowMs().
 */
#include "tests/faults/FaultHarness.h"

#include "core/Error.h"
#include "core/MessageStore.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace smsdp::faults {

namespace {

// Setup failures throw a std::runtime_error carrying the message, so a test aborts with the
// reason; [[noreturn]] lets callers use it in a branch with no return after it.
[[noreturn]] void fail(const QString& what) {
    throw std::runtime_error(what.toStdString());
}

// Numbers each SqliteWriteLock's connection name, so several locks can coexist; it is atomic so
// locks built on different threads still get distinct names.
std::atomic<int> serial{0};

// The clock is a function-local static, started on the first call from any thread, so every
// nowMs() value counts from that first use rather than from process start.
const QElapsedTimer& processClock() {
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock;
}

}  // namespace

// Milliseconds on the shared clock; line timestamps, startedAt_ and every deadline below use it,
// so they can be compared directly.
qint64 nowMs() {
    return processClock().elapsed();
}

// ---------------------------------------------------------------- scratch

void Scratch::writeSettings(const QString& con, int intervalMs, const QByteArray& extra) const {
    // The body is the [connection] section: the queue connection string, the polling interval and
    // sendcom=1, followed by whatever extra keys the caller supplies.
    QByteArray body = "[connection]\ncon=" + con.toUtf8() + "\ninterval=" + QByteArray::number(intervalMs) +
                      "\nsendcom=1\n" + extra;
    // An extra block without a trailing newline would otherwise run into the ports section
    // appended next.
    if (!body.endsWith('\n'))
        body += '\n';
    // Adds a ports section for one port on this scratch area's modem link.
    test::writeFile(settingsPath(), body + test::portsSection(1, modemLink()));
}

// ---------------------------------------------------------------- messages

std::vector<Message> makeMessages(const QString& tag, int count) {
    // Texts are unique within one tag because each embeds the tag and index; check() matches rows,
    // network records and archive copies by text alone, so two calls with the same tag would make
    // their messages indistinguishable.
    std::vector<Message> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Message m;
        // The index, reduced mod 100000000 and zero-padded to eight digits, gives each message its
        // own number, e.g. i = 7 gives +8613800000007.
        m.number = QStringLiteral("+86138%1").arg(i % 100000000, 8, 10, QLatin1Char('0'));
        // The key is the tag and the index padded to four digits, e.g. tag "T" and i = 7 give
        // "T-0007".
        const QString key = QStringLiteral("%1-%2").arg(tag).arg(i, 4, 10, QLatin1Char('0'));
        // Messages cycle in fives: indices 0 and 2 are ASCII, 1 and 3 are single-part Chinese, and
        // 4 is a long Chinese message.
        switch (i % 5) {
            case 0:
            case 2:
                m.text = QStringLiteral("fault test %1: the gateway keeps every message").arg(key);
                break;
            case 1:
            case 3:
                m.text = QStringLiteral("故障测试 %1：每条短信只发一次").arg(key);
                break;
            // Index 4 of each five gets the long message.
            default:
                // Two UCS-2 parts: 67 units each at most.
                m.text = QStringLiteral("长短信 %1 ").arg(key) + QString(80, QChar(0x6D4B));
                break;
        }
        out.push_back(m);
    }
    return out;
}

// ---------------------------------------------------------------- queue

std::unique_ptr<Queue> Queue::sqlite(const QString& path) {
    // Creates the SQLite queue file, keeps its connection string, and opens a separate inspector
    // connection on it that add(), exec() and snapshot() use.
    std::unique_ptr<Queue> q(new Queue);
    q->con_ = test::createSqliteQueue(path);
    q->db_ = std::make_unique<Database>(QStringLiteral("faults-inspector"));
    q->db_->setConnectionString(q->con_);
    return q;
}

std::unique_ptr<Queue> Queue::postgres(const QString& serverUrl) {
    std::unique_ptr<Queue> q(new Queue);
    // Builds a schema on the given server from the "faults" name; the connection string comes from
    // the schema object, which this Queue owns.
    q->schema_ = std::make_unique<test::PgSchema>(serverUrl, QStringLiteral("faults"));
    q->con_ = q->schema_->connectionString();
    q->db_ = std::make_unique<Database>(QStringLiteral("faults-inspector"));
    q->db_->setConnectionString(q->con_);
    return q;
}

// The inspector connection is released before the schema object, so nothing of this queue's own
// still has a connection open through it when the schema object goes away.
Queue::~Queue() {
    db_.reset();
    schema_.reset();
}

// Empty for a SQLite queue, which has no schema object.
QString Queue::schemaName() const {
    return schema_ ? schema_->name() : QString();
}

// Runs a statement through the inspector connection; a failure throws the Database error labelled
// with the first 60 characters of the SQL.
void Queue::exec(const QString& sql) {
    QSqlQuery q(db_->handle());
    if (!q.exec(sql))
        throw db_->error(sql.left(60), q.lastError());
}

// Inserts all messages in one transaction: a failing insert rolls back and rethrows, so the batch
// goes in as a whole or not at all, and a failed commit also throws.
void Queue::add(const std::vector<Message>& messages) {
    QSqlDatabase& h = db_->handle();
    if (!h.transaction())
        throw db_->error(QStringLiteral("begin"), h.lastError());
    try {
        for (const Message& m : messages)
            db_->run(QStringLiteral("insert into OutBox (Mbno, Msg) values (?, ?)"), {m.number, m.text});
    } catch (...) {
        h.rollback();
        throw;
    }
    if (!h.commit())
        throw db_->error(QStringLiteral("commit"), h.lastError());
}

// Status columns stay QVariants, so check() can tell a NULL from an empty string or zero; rows
// come in ID order.
Snapshot Queue::snapshot() {
    Snapshot s;
    QSqlQuery q = db_->run(QStringLiteral(
        "select ID, Mbno, Msg, V1, V2, InDoubt, SendTime, Reason, Attempts from OutBox order by ID"));
    while (q.next()) {
        RowState r;
        r.id = q.value(0).toLongLong();
        r.mbno = q.value(1).toString();
        r.msg = q.value(2).toString();
        r.v1 = q.value(3);
        r.v2 = q.value(4);
        r.inDoubt = q.value(5);
        r.sendTime = q.value(6);
        r.reason = q.value(7);
        r.attempts = q.value(8);
        s.outbox.push_back(r);
    }
    // Each archive table becomes a multiset of message texts, counting how many copies of each
    // text it holds.
    for (const auto& [table, into] : {std::pair{QStringLiteral("SendedOutBox"), &s.sentCopies},
                                      std::pair{QStringLiteral("Badoutbox"), &s.badCopies}}) {
        QSqlQuery c = db_->run(QStringLiteral("select Msg from %1").arg(table));
        while (c.next())
            ++(*into)[c.value(0).toString()];
    }
    return s;
}

// Counts rows whose V1 is still NULL, i.e. rows with no final status word yet; -1 if the count
// query returns no row.
int Queue::unfinished() {
    QSqlQuery q = db_->run(QStringLiteral("select count(*) from OutBox where V1 is null"));
    return q.next() ? q.value(0).toInt() : -1;
}

// ---------------------------------------------------------------- the check

// After the failure's own cause, when the row failed: "+CMS ERROR: 1
// unassigned number; archive refused: ...".
bool RowState::archiveRefused() const {
    const QString r = reason.toString();
    // Matches both forms: the refusal as the whole reason, or appended after the failure's own
    // cause.
    return r.startsWith(QStringLiteral("archive refused: ")) ||
           r.contains(QStringLiteral("; archive refused: "));
}

QString Tally::text() const {
    return QStringLiteral("sent %1, failed %2, in doubt %3, waiting %4, claimed %5")
        .arg(sent)
        .arg(failed)
        .arg(inDoubt)
        .arg(waiting)
        .arg(claimed);
}

QString Verdict::text() const {
    QString s = tally.text();
    for (const QString& v : violations)
        s += QStringLiteral("\n  ") + v;
    return s;
}

// Builds multisets keyed by text for the queued messages, the OutBox rows, the network deliveries
// and the in-doubt records. It then checks for lost or duplicated texts, classifies each row by
// V1, InDoubt and V2 and checks that row's evidence against its class, and finally flags archive
// copies whose text matches no row. Every finding is added to the verdict and none stops the
// check.
Verdict check(const Snapshot& rows, const std::vector<Message>& queued,
              const std::vector<modemsim::Received>& received,
              const std::vector<modemsim::Received>& unconfirmed, const Expectations& expect) {
    Verdict v;
    std::map<QString, int> queuedTexts;
    for (const Message& m : queued)
        ++queuedTexts[m.text];
    std::map<QString, int> rowTexts;
    for (const RowState& r : rows.outbox)
        ++rowTexts[r.msg];
    std::map<QString, int> got, doubt;
    for (const auto& r : received)
        ++got[QString::fromStdString(r.text)];
    // A long message in doubt may have only its first parts in the record:
    // it belongs to the row whose text begins with them.
    for (const auto& r : unconfirmed) {
        QString text = QString::fromStdString(r.text);
        // An exact match or an empty text is kept as is; otherwise the first row text in map order
        // that starts with the record replaces it, e.g. a record holding only the first part of a
        // "长短信 T-0004 …" message is counted under that row's full text.
        if (!rowTexts.count(text) && !text.isEmpty())
            for (const auto& [row, n] : rowTexts)
                if (row.startsWith(text)) {
                    text = row;
                    break;
                }
        ++doubt[text];
    }

    // Looks up without inserting, so a missing text reads as 0 and the maps are not altered while
    // being iterated.
    auto count = [](const std::map<QString, int>& m, const QString& k) {
        const auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
    };
    // Texts longer than 40 characters are cut to 40 and an ellipsis is added, to keep messages
    // readable.
    auto shortText = [](const QString& t) { return t.size() > 40 ? t.left(40) + QStringLiteral("…") : t; };

    // OutBox must hold each queued text exactly as often as it was queued, so a missing row and an
    // extra row both show up here.
    for (const auto& [text, n] : queuedTexts)
        if (count(rowTexts, text) != n)
            v.violations << QStringLiteral("lost: \"%1\" was queued %2 times, OutBox holds it %3 times")
                                .arg(shortText(text))
                                .arg(n)
                                .arg(count(rowTexts, text));
    // Any text the network received more than once, or that no row holds, is a violation.
    for (const auto& [text, n] : got) {
        if (n > 1)
            v.violations << QStringLiteral("sent twice: \"%1\" reached the network %2 times")
                                .arg(shortText(text))
                                .arg(n);
        if (!rowTexts.count(text))
            v.violations << QStringLiteral("the modem sent \"%1\", which no row holds").arg(shortText(text));
    }
    // The same two checks apply to the modem's in-doubt records.
    for (const auto& [text, n] : doubt) {
        if (n > 1)
            v.violations
                << QStringLiteral("\"%1\" fell in doubt at the modem %2 times").arg(shortText(text)).arg(n);
        if (!rowTexts.count(text))
            v.violations
                << QStringLiteral("the modem had \"%1\" in doubt, which no row holds").arg(shortText(text));
    }

    // Rows fall into six classes in this order: sent word; failed word with InDoubt 0; failed word
    // with InDoubt nonzero; any other word; no word but V2 set (claimed); and neither (waiting).
    for (const RowState& r : rows.outbox) {
        const QString what = QStringLiteral("row %1 (\"%2\")").arg(r.id).arg(shortText(r.msg));
        const int net = count(got, r.msg);
        const int unsure = count(doubt, r.msg);
        const int sentCopies = count(rows.sentCopies, r.msg);
        const int badCopies = count(rows.badCopies, r.msg);
        // A NULL V1 becomes an empty string, so NULL and empty both mean no status word.
        const QString v1 = r.v1.isNull() ? QString() : r.v1.toString();
        // A row's outcome normally leaves one archive copy; when the reason records that archiving
        // was refused, zero copies are expected, e.g. "+CMS ERROR: 1 unassigned number; archive
        // refused: …" expects none in Badoutbox.
        const int copies = r.archiveRefused() ? 0 : 1;  // the one copy its outcome has
        const bool claimedMark = !r.v2.isNull();
        // A NULL InDoubt counts as 0, so it selects the plain failed class below.
        const int inDoubt = r.inDoubt.isNull() ? 0 : r.inDoubt.toInt();
        // A sent row needs exactly one network delivery, no in-doubt record, the expected
        // SendedOutBox copies, nothing in Badoutbox, InDoubt 0 and a send time.
        if (v1 == kSentWord) {
            ++v.tally.sent;
            if (net != 1)
                v.violations
                    << QStringLiteral("%1 reads 已发 but the network had it %2 times").arg(what).arg(net);
            if (unsure != 0)
                v.violations
                    << QStringLiteral("%1 reads 已发 but its answer never reached the line").arg(what);
            if (sentCopies != copies)
                v.violations << QStringLiteral("%1 reads 已发 with %2 copies in SendedOutBox")
                                    .arg(what)
                                    .arg(sentCopies);
            if (badCopies != 0)
                v.violations << QStringLiteral("%1 reads 已发 with a copy in Badoutbox").arg(what);
            if (inDoubt != 0)
                v.violations << QStringLiteral("%1 reads 已发 and in doubt %2").arg(what).arg(inDoubt);
            if (r.sendTime.isNull())
                v.violations << QStringLiteral("%1 reads 已发 without a send time").arg(what);
        } else if (v1 == kFailedWord && inDoubt == 0) {
            ++v.tally.failed;
            if (!expect.refusals)
                v.violations
                    << QStringLiteral("%1 burned: marked 失败 though the modem refused nothing").arg(what);
            if (net != 0)
                v.violations << QStringLiteral(
                                    "sent without a record: %1 reads 失败 (no doubt) but the network had it")
                                    .arg(what);
            if (badCopies != copies || sentCopies != 0)
                v.violations << QStringLiteral(
                                    "%1 reads 失败 with %2 copies in Badoutbox, %3 in SendedOutBox")
                                    .arg(what)
                                    .arg(badCopies)
                                    .arg(sentCopies);
        } else if (v1 == kFailedWord) {
            ++v.tally.inDoubt;
            if (inDoubt != 1 && inDoubt != 2)
                v.violations << QStringLiteral("%1 has InDoubt %2").arg(what).arg(inDoubt);
            if (inDoubt == 1 && net + unsure == 0)
                v.violations << QStringLiteral(
                                    "%1 is in doubt as handed over, but no PDU of it reached the modem")
                                    .arg(what);
            if (badCopies != copies || sentCopies != 0)
                v.violations << QStringLiteral(
                                    "%1 is in doubt with %2 copies in Badoutbox, %3 in SendedOutBox")
                                    .arg(what)
                                    .arg(badCopies)
                                    .arg(sentCopies);
        } else if (!v1.isEmpty()) {
            v.violations << QStringLiteral("%1 has the status word \"%2\"").arg(what, v1);
        } else if (claimedMark) {
            ++v.tally.claimed;
            if (r.v2.toString() != kClaimedWord)
                v.violations << QStringLiteral("%1 is marked \"%2\" in V2").arg(what, r.v2.toString());
            if (expect.stopped)
                v.violations
                    << QStringLiteral("%1 is left claimed (发送中) with no gateway sending it").arg(what);
            if (sentCopies + badCopies != 0)
                v.violations << QStringLiteral("%1 is claimed and already has an archive copy").arg(what);
        } else {
            ++v.tally.waiting;
            if (expect.drained)
                v.violations << QStringLiteral("%1 still waits after the drain").arg(what);
            if (net != 0)
                v.violations
                    << QStringLiteral("sent without a record: %1 waits but the network had it").arg(what);
            if (unsure != 0)
                v.violations << QStringLiteral("%1 waits but a PDU of it reached the modem").arg(what);
            if (sentCopies + badCopies != 0)
                v.violations << QStringLiteral("%1 waits and has an archive copy").arg(what);
        }
    }
    // Archive copies are keyed by text, so a copy whose text no OutBox row holds is reported with
    // its count.
    for (const auto& [copies, table] :
         {std::pair{&rows.sentCopies, "SendedOutBox"}, std::pair{&rows.badCopies, "Badoutbox"}})
        for (const auto& [text, n] : *copies)
            if (!rowTexts.count(text))
                v.violations << QStringLiteral("%1 holds %2 copies of \"%3\", which no row holds")
                                    .arg(QString::fromLatin1(table))
                                    .arg(n)
                                    .arg(shortText(text));
    return v;
}

// ---------------------------------------------------------------- the gateway

const char* surfaceName(Surface s) {
    // Every value other than Headless reads as "console".
    return s == Surface::Headless ? "headless" : "console";
}

// Merged channels put stdout and stderr in one stream, so take() sees lines in the order they were
// written. The console surface gets the offscreen platform, so it runs without a display. The
// working directory is the filesystem root, so relative paths the gateway resolves do not land in
// the test's directory.
GatewayProcess::GatewayProcess(QString settingsPath, Surface surface, bool echo)
    : settingsPath_(std::move(settingsPath)), surface_(surface), echo_(echo) {
    process_.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (surface_ == Surface::Console)
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(QDir::rootPath());
}

// A gateway still running when this object goes is killed with SIGKILL.
GatewayProcess::~GatewayProcess() {
    if (running())
        kill();
}

// Only the partial-line buffer is reset; lines_ keeps earlier runs' lines, so indices returned
// before a restart remain valid start points for waitForLine(). Fails if the process has not
// started within 10 seconds.
bool GatewayProcess::start() {
    QStringList args;
    if (surface_ == Surface::Headless)
        args << QStringLiteral("--headless");
    args << QStringLiteral("--config") << settingsPath_;
    partial_.clear();
    startedAt_ = nowMs();
    process_.start(QStringLiteral(SMSDP_EXECUTABLE), args);
    return process_.waitForStarted(10000);
}

bool GatewayProcess::running() const {
    return process_.state() != QProcess::NotRunning;
}

qint64 GatewayProcess::pid() const {
    return process_.processId();
}

// Appends what the process has written, cuts off complete lines and stamps each with the time it
// was read, not the time it was written. An unterminated tail waits in partial_, e.g. "a\nb"
// yields line "a" and keeps "b" until its newline comes.
void GatewayProcess::take() {
    partial_ += process_.readAll();
    qsizetype nl;
    while ((nl = partial_.indexOf('\n')) >= 0) {
        Line l{nowMs(), QString::fromUtf8(partial_.left(nl))};
        partial_.remove(0, nl + 1);
        if (echo_)
            std::fprintf(stderr, "  [%s %7.3f] %s\n", surfaceName(surface_), l.at / 1000.0,
                         l.text.toUtf8().constData());
        lines_.push_back(std::move(l));
    }
}

// Waits up to ms for output while the process runs, or just sleeps once it has exited, then
// collects whatever arrived.
void GatewayProcess::pump(int ms) {
    if (running())
        process_.waitForReadyRead(ms);
    else
        QThread::msleep(static_cast<unsigned long>(ms));
    take();
}

// Sends SIGTERM and keeps pumping output until exit or the deadline; a process still running then
// is killed and the call returns false. Once it has exited, the console surface counts as stopped
// cleanly whatever its status, while the headless one needs a normal exit with code 0. A process
// that was not running gives false.
bool GatewayProcess::stop(int timeoutMs) {
    if (!running())
        return false;
    ::kill(static_cast<pid_t>(pid()), SIGTERM);
    const qint64 until = nowMs() + timeoutMs;
    while (running() && nowMs() < until)
        pump(20);
    if (running()) {
        kill();
        return false;
    }
    take();
    if (surface_ == Surface::Console)
        return true;
    return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
}

// Waits for the process to end on its own, sending no signal; a timeout or an abnormal exit gives
// nullopt.
std::optional<int> GatewayProcess::exitCode(int timeoutMs) {
    const qint64 until = nowMs() + timeoutMs;
    while (running() && nowMs() < until)
        pump(20);
    if (running())
        return std::nullopt;
    take();
    if (process_.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return process_.exitCode();
}

// After SIGKILL it waits up to 10 seconds for the exit, then collects the output still buffered.
void GatewayProcess::kill() {
    if (running()) {
        ::kill(static_cast<pid_t>(pid()), SIGKILL);
        process_.waitForFinished(10000);
    }
    take();
}

// Returns the index of the first matching line at or after from (a negative from counts as 0), or
// -1 at the deadline. Scanned lines are not scanned again, because from moves to the end before
// each pump; the result plus one is the natural from for the next wait.
int GatewayProcess::waitForLine(const QRegularExpression& re, int timeoutMs, int from) {
    const qint64 until = nowMs() + timeoutMs;
    for (;;) {
        for (size_t i = static_cast<size_t>(std::max(0, from)); i < lines_.size(); ++i)
            if (re.match(lines_[i].text).hasMatch())
                return static_cast<int>(i);
        from = static_cast<int>(lines_.size());
        if (nowMs() >= until)
            return -1;
        pump(20);
    }
}

// Counts only lines already collected; it does not pump the process.
int GatewayProcess::countLines(const QRegularExpression& re, int from) const {
    int n = 0;
    for (size_t i = static_cast<size_t>(std::max(0, from)); i < lines_.size(); ++i)
        if (re.match(lines_[i].text).hasMatch())
            ++n;
    return n;
}

// Each line is prefixed with its read time in seconds, three decimals, right-aligned to width 8.
QString GatewayProcess::transcript() const {
    QString s;
    for (const Line& l : lines_)
        s += QStringLiteral("%1 %2\n").arg(l.at / 1000.0, 8, 'f', 3).arg(l.text);
    return s;
}

// The condition is tested before the deadline, so a condition already true succeeds even with a
// zero timeout. With a gateway it pumps every 10 ms, so output keeps being collected during the
// wait.
bool waitUntil(const std::function<bool()>& done, int timeoutMs, GatewayProcess* gateway) {
    const qint64 until = nowMs() + timeoutMs;
    for (;;) {
        if (done())
            return true;
        if (nowMs() >= until)
            return false;
        if (gateway)
            gateway->pump(10);
        else
            QThread::msleep(10);
    }
}

// ---------------------------------------------------------------- PostgreSQL

namespace {

// Version directories are sorted as numbers, so 16 ranks above 9; the newest one with both initdb
// and pg_ctl wins, and an empty string means none was found.
QString pgBin() {
    const QDir root(QStringLiteral("/usr/lib/postgresql"));
    QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(versions.begin(), versions.end(),
              [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
    for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
        const QString bin = root.filePath(*it + QStringLiteral("/bin"));
        if (QFile::exists(bin + QStringLiteral("/initdb")) && QFile::exists(bin + QStringLiteral("/pg_ctl")))
            return bin;
    }
    return {};
}

}  // namespace

// Returns why a private cluster cannot be built, or an empty string when it can; when run as root,
// the server programs must run as the postgres user.
QString PgCluster::unavailable() {
    if (pgBin().isEmpty())
        return QStringLiteral("no PostgreSQL server binaries under /usr/lib/postgresql");
    if (::geteuid() == 0 && ::getpwnam("postgres") == nullptr)
        return QStringLiteral("running as root and there is no postgres user for the server");
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
        return QStringLiteral("the Qt SQL driver QPSQL is not installed");
    return {};
}

// As root the command is run through su as postgres with /bin/sh, each argument wrapped in single
// quotes and any embedded quote written as '\'' (so it's becomes 'it'\''s'). Output is read after
// the wait; on timeout the process is killed and the call fails. Success means a normal exit with
// code 0.
bool PgCluster::runAsPostgres(const QString& program, const QStringList& args, int timeoutMs,
                              QString* output) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(dir_.path());
    if (::geteuid() == 0) {
        QString command;
        for (const QString& a : QStringList{program} + args) {
            QString q = a;
            q.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
            command += QLatin1Char('\'') + q + QStringLiteral("' ");
        }
        p.start(QStringLiteral("su"), {QStringLiteral("postgres"), QStringLiteral("-s"),
                                       QStringLiteral("/bin/sh"), QStringLiteral("-c"), command});
    } else {
        p.start(program, args);
    }
    const bool finished = p.waitForFinished(timeoutMs);
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    if (!finished) {
        p.kill();
        p.waitForFinished(5000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Any missing prerequisite or failing step throws through fail(), so a constructed cluster is
// always initialised and started. The order matters: the directory and password file must belong
// to postgres before initdb runs as that user.
PgCluster::PgCluster() {
    if (const QString why = unavailable(); !why.isEmpty())
        fail(why);
    if (!dir_.isValid())
        fail(QStringLiteral("cannot create a temporary directory"));
    bin_ = pgBin();
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("postgres");
        // unavailable() has already ensured the postgres user exists when running as root, so pw
        // is not null here.
        if (::chown(QFile::encodeName(dir_.path()).constData(), pw->pw_uid, pw->pw_gid) != 0)
            fail(QStringLiteral("cannot hand %1 to the postgres user").arg(dir_.path()));
    }
    // A password, so that every test on this cluster also shows that none
    // reaches the journal.
    password_ = QStringLiteral("faults-%1-%2").arg(::getpid()).arg(QRandomGenerator::global()->generate());
    const QString pwfile = dir_.filePath(QStringLiteral("pw"));
    {
        QFile f(pwfile);
        if (!f.open(QIODevice::WriteOnly) || f.write(password_.toUtf8() + '\n') <= 0)
            fail(QStringLiteral("cannot write ") + pwfile);
    }
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("postgres");
        if (::chown(QFile::encodeName(pwfile).constData(), pw->pw_uid, pw->pw_gid) != 0)
            fail(QStringLiteral("cannot hand %1 to the postgres user").arg(pwfile));
    }
    QString out;
    if (!runAsPostgres(bin_ + QStringLiteral("/initdb"),
                       {QStringLiteral("-D"), dir_.filePath(QStringLiteral("data")), QStringLiteral("-U"),
                        QStringLiteral("postgres"), QStringLiteral("-A"), QStringLiteral("scram-sha-256"),
                        QStringLiteral("--pwfile=") + pwfile, QStringLiteral("-E"), QStringLiteral("UTF8"),
                        QStringLiteral("--locale=C.UTF-8"), QStringLiteral("--no-sync")},
                       120000, &out))
        fail(QStringLiteral("initdb failed: ") + out);
    // The port is chosen by binding port 0, then passed to the server at start.
    port_ = freeLoopbackPort();
    if (!start())
        fail(QStringLiteral("the test's PostgreSQL cluster did not start on port %1").arg(port_));
}

// A cluster still up is stopped in immediate mode.
PgCluster::~PgCluster() {
    if (up_)
        stop(true);
}

// The password holds only letters, digits and hyphens, so it goes into the URL without escaping.
QString PgCluster::url() const {
    return QStringLiteral("postgresql://postgres:%1@127.0.0.1:%2/postgres").arg(password_).arg(port_);
}

// -w makes pg_ctl wait for the start or stop to finish, for up to 60 seconds, inside a 90-second
// limit on the whole command; the server log goes to the temporary directory, and pg_ctl's output
// is printed on failure.
bool PgCluster::pgCtl(const QStringList& args) {
    QString out;
    const bool ok =
        runAsPostgres(bin_ + QStringLiteral("/pg_ctl"),
                      QStringList{QStringLiteral("-D"), dir_.filePath(QStringLiteral("data")),
                                  QStringLiteral("-l"), dir_.filePath(QStringLiteral("log")),
                                  QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60")} +
                          args,
                      90000, &out);
    if (!ok)
        std::fprintf(stderr, "pg_ctl %s failed: %s\n", args.join(u' ').toUtf8().constData(),
                     out.toUtf8().constData());
    return ok;
}

// The server listens on the loopback address only, on port_, with its socket directory in the
// temporary directory, fsync off and at most 50 connections; up_ records whether it came up.
bool PgCluster::start() {
    up_ =
        pgCtl({QStringLiteral("-o"),
               QStringLiteral("-c listen_addresses=127.0.0.1 -p %1 -k %2 -c fsync=off -c max_connections=50")
                   .arg(port_)
                   .arg(dir_.path()),
               QStringLiteral("start")});
    return up_;
}

// up_ is cleared only when the stop succeeds, so after a failed stop the destructor still tries an
// immediate one.
bool PgCluster::stop(bool immediate) {
    const bool ok =
        pgCtl({QStringLiteral("-m"), immediate ? QStringLiteral("immediate") : QStringLiteral("fast"),
               QStringLiteral("stop")});
    if (ok)
        up_ = false;
    return ok;
}

// Reads the VmRSS line of /proc/<pid>/status, e.g. "VmRSS:    12345 kB" gives 12345; -1 when the
// process or the line is gone.
long residentKiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

QString sharedPgUrl() {
    QString url = qEnvironmentVariable("SMSDP_TEST_PG");
    const qsizetype q = url.indexOf(u'?');
    return q < 0 ? url : url.left(q);
}

// Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back before
// the socket is closed.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        fail(QStringLiteral("no socket for a port search"));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        fail(QStringLiteral("no free loopback port"));
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// ---------------------------------------------------------------- SQLite lock

SqliteWriteLock::SqliteWriteLock(const QString& path) {
    // Each lock opens its own named connection; the 10-second busy timeout makes begin exclusive
    // wait that long for other writers before failing.
    name_ = QStringLiteral("faults-lock-%1").arg(serial++);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    if (!db.open())
        fail(QStringLiteral("the lock cannot open %1: %2").arg(path, db.lastError().text()));
}

// The database handle is dropped in its own scope before removeDatabase(), which Qt expects so the
// connection is no longer in use when it is removed.
SqliteWriteLock::~SqliteWriteLock() {
    unlock();
    {
        QSqlDatabase db = QSqlDatabase::database(name_, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(name_);
}

// Idempotent; while the exclusive transaction is open, other connections' writes to the file wait
// or fail with busy.
bool SqliteWriteLock::lock() {
    if (held_)
        return true;
    QSqlQuery q(QSqlDatabase::database(name_));
    held_ = q.exec(QStringLiteral("begin exclusive"));
    if (!held_)
        std::fprintf(stderr, "begin exclusive: %s\n", q.lastError().text().toUtf8().constData());
    return held_;
}

// Nothing was written, so a rollback just ends the transaction and releases the lock.
void SqliteWriteLock::unlock() {
    if (!held_)
        return;
    QSqlQuery q(QSqlDatabase::database(name_));
    q.exec(QStringLiteral("rollback"));
    held_ = false;
}

// ---------------------------------------------------------------- stalling proxy

struct StallingProxy::Impl {
    // One relayed connection: the accepted client socket and its socket to the target.
    struct Session {
        int client = -1;
        int server = -1;
    };
    int targetPort = 0;
    int listener = -1;
    int wake[2] = {-1, -1};
    // mode and stop are written by the test thread and read by the proxy thread; sessions,
    // unanswered and stranded are touched only by the proxy thread until the destructor joins it.
    std::atomic<int> mode{static_cast<int>(Mode::Forward)};
    std::atomic<bool> stop{false};
    std::vector<Session> sessions;
    std::vector<int> unanswered;
    std::vector<int> stranded;  // servers' sides of cut sessions, held open
    std::thread thread;

    // -1 marks a closed session, which the erase_if calls in run() rely on.
    static void closeSession(Session& s) {
        ::close(s.client);
        ::close(s.server);
        s.client = s.server = -1;
    }

    // A blocking connect to the target port on the loopback address; -1 when the target does not
    // accept.
    int connectTarget() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(targetPort));
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }

    // Copies what `from` has to `to`; false when either side is done.
    static bool relay(int from, int to) {
        char buf[16384];
        // A single read per readiness; 0 means the peer closed and a negative value an error.
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0)
            return false;
        // Loops because write may take only part of the buffer.
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
            if (w <= 0)
                return false;
            off += w;
        }
        return true;
    }

    // A mode change is applied once, when first seen. Silent closes both sides of every session,
    // Strand closes only the client side and keeps the server side open but idle, and Forward
    // closes connections accepted while not forwarding. Stranded sockets stay open until the
    // destructor, even after a return to Forward.
    void run() {
        Mode seen = Mode::Forward;
        while (!stop.load()) {
            const Mode now = static_cast<Mode>(mode.load());
            if (now != seen) {
                if (now == Mode::Silent)
                    for (Session& s : sessions)
                        closeSession(s);
                if (now == Mode::Strand)
                    for (Session& s : sessions) {
                        ::close(s.client);
                        stranded.push_back(s.server);
                        s.client = s.server = -1;
                    }
                if (now == Mode::Forward) {
                    for (int fd : unanswered)
                        ::close(fd);
                    unanswered.clear();
                }
                std::erase_if(sessions, [](const Session& s) { return s.client < 0; });
                seen = now;
            }
            // In Strand mode new connections are relayed again; only the sessions cut at the
            // switch stay stranded.
            const bool forwarding = now == Mode::Forward || now == Mode::Strand;
            // Slot 0 is the listener and slot 1 the wake pipe, then two slots per session, so poll
            // slot i belongs to session (i - 2) / 2.
            std::vector<pollfd> p{{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (forwarding)
                for (const Session& s : sessions) {
                    p.push_back({s.client, POLLIN, 0});
                    p.push_back({s.server, POLLIN, 0});
                }
            // The 50 ms timeout bounds how long a mode change or stop can go unseen; after a
            // timeout the loop rereads the mode.
            if (::poll(p.data(), p.size(), 50) <= 0)
                continue;
            // The wake bytes are drained, otherwise the pipe would stay readable and poll would
            // return at once on every pass.
            if (p[1].revents) {
                char drain[64];
                [[maybe_unused]] const ssize_t n = ::read(wake[0], drain, sizeof drain);
            }
            // Any revents, including hangup or error, triggers a read, which then returns 0 or
            // fails and closes the session.
            for (size_t i = 2; i < p.size(); i += 2) {
                Session& s = sessions[(i - 2) / 2];
                bool ok = true;
                if (p[i].revents)
                    ok = relay(s.client, s.server);
                if (ok && p[i + 1].revents)
                    ok = relay(s.server, s.client);
                if (!ok)
                    closeSession(s);
            }
            // Closed sessions are removed only after the loop, so the slot-to-session mapping
            // holds throughout it.
            std::erase_if(sessions, [](const Session& s) { return s.client < 0; });
            if (p[0].revents & POLLIN) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                if (!forwarding) {
                    unanswered.push_back(fd);  // held open, never read, never answered
                    continue;
                }
                const int server = connectTarget();
                if (server < 0)
                    ::close(fd);  // the server is down: refused, as it would be
                else
                    sessions.push_back({fd, server});
            }
        }
    }
};

// The listener binds loopback port 0 so the kernel chooses the port, which is read back into
// port_. The thread starts only once the listener and wake pipe exist.
StallingProxy::StallingProxy(int targetPort) : impl_(std::make_unique<Impl>()) {
    impl_->targetPort = targetPort;
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const int one = 1;
    if (impl_->listener < 0 ||
        ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(impl_->listener, 64) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::pipe2(impl_->wake, O_CLOEXEC) != 0)
        fail(QStringLiteral("cannot set up a proxy on the loopback"));
    port_ = ntohs(a.sin_port);
    impl_->thread = std::thread([this] { impl_->run(); });
}

// The wake byte makes poll return at once, so join does not wait out the timeout; the sockets are
// closed only after join, when the thread no longer uses them.
StallingProxy::~StallingProxy() {
    impl_->stop = true;
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake[1], &b, 1);
    impl_->thread.join();
    for (auto& s : impl_->sessions)
        Impl::closeSession(s);
    for (int fd : impl_->unanswered)
        ::close(fd);
    for (int fd : impl_->stranded)
        ::close(fd);
    ::close(impl_->listener);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

// The new mode takes effect on the proxy thread after this returns, so sessions may still be open
// briefly after the call.
void StallingProxy::setMode(Mode mode) {
    impl_->mode = static_cast<int>(mode);
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake[1], &b, 1);
}

}  // namespace smsdp::faults
