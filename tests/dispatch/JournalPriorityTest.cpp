// Each journal line has its priority and, for a row, the row's ID: the
// fields the service journal gets (through the journal's own seam, as
// sd_journal_sendv cannot be pointed elsewhere), the stream used instead when
// the journal does not take a line, the stream that JOURNAL_STREAM names,
// and the priorities of Qt's own messages, the SQL module's real ones among
// them.
#include "dispatch/Journal.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace smsdp;

namespace {

using P = Journal::Priority;

// The fields of every line a journal hands to the service journal.
struct Recorder {
    // One element per line offered to the sink, in call order, each holding that line's fields as
    // given.
    std::vector<QList<QByteArray>> entries;
    // The sink returns this value. With false, the journal treats the line as not taken and writes
    // it to its stream instead.
    bool takes = true;
    // The lambda captures this, so the Recorder must outlive every use of the sink by the Journal
    // it is installed in.
    Journal::NativeSink sink() {
        return [this](const QList<QByteArray>& fields) {
            entries.push_back(fields);
            return takes;
        };
    }
};

// What a stream got, read back from memory.
class Stream {
public:
    // open_memstream writes into a heap buffer that grows as needed. buffer_ and size_ are
    // declared before out_, so they are initialised before their addresses are handed over here.
    Stream() : out_(open_memstream(&buffer_, &size_)) {}
    // The stream owns the buffer until it is closed, so fclose must come before free.
    ~Stream() {
        std::fclose(out_);
        std::free(buffer_);
    }
    std::FILE* file() { return out_; }
    // buffer_ and size_ reflect the bytes written only after a flush, so text() flushes before
    // reading them.
    QString text() {
        std::fflush(out_);
        return QString::fromUtf8(buffer_, static_cast<qsizetype>(size_));
    }

private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    std::FILE* out_;
};

// Builds the fields the journal is expected to send. For example, fields("x", 4, 18) gives
// MESSAGE=x, PRIORITY=4, SYSLOG_IDENTIFIER=smsdp and SMSDP_ROW=18. A row of 0 or less adds no
// SMSDP_ROW field.
QList<QByteArray> fields(const char* message, int priority, qint64 row = 0) {
    QList<QByteArray> f{QByteArray("MESSAGE=") + message, "PRIORITY=" + QByteArray::number(priority),
                        "SYSLOG_IDENTIFIER=smsdp"};
    if (row > 0)
        f << "SMSDP_ROW=" + QByteArray::number(row);
    return f;
}

TEST(JournalPriority, EachLineGoesWithItsPriorityAndItsRow) {
    Stream stream;
    Journal j(stream.file());
    Recorder journal;
    j.setNativeSink(journal.sink());
    j.line(QStringLiteral("error: the database refused the connection"));
    j.line(QStringLiteral("warning: [ports] names no device"));
    j.line(QStringLiteral("notice: sys.ini is read-only"));
    // These prefixed lines carry no explicit priority, so their priority comes from the prefix:
    // "error:" gives 3, "warning:" 4, "notice:" 5 and anything else 6. "errors:" is not one of
    // those prefixes, so it gets 6.
    j.line(QStringLiteral("reconnect: trying port 1"));
    j.line(QStringLiteral("errors: not a prefix"));
    j.line(P::Warning, QStringLiteral("modem lost on port 1"));
    j.line(P::Info, QStringLiteral("send 1: 已发 to 10086 (row 17, 2 characters)"), 17);
    // A repeat is counted; its count goes with the line's own priority and row.
    for (int i = 0; i < 3; ++i)
        j.line(P::Warning, QStringLiteral("row 18 in doubt"), 18);
    // Same text, but a different row, so it is not a repeat. It ends the run for row 18, which is
    // why the "(again 2 times)" line is expected before this one.
    j.line(P::Warning, QStringLiteral("row 18 in doubt"), 19);  // another row: another line
    j.flush();

    const std::vector<QList<QByteArray>> expected = {
        fields("error: the database refused the connection", 3),
        fields("warning: [ports] names no device", 4),
        fields("notice: sys.ini is read-only", 5),
        fields("reconnect: trying port 1", 6),
        fields("errors: not a prefix", 6),
        fields("modem lost on port 1", 4),
        fields("send 1: 已发 to 10086 (row 17, 2 characters)", 6, 17),
        fields("row 18 in doubt", 4, 18),
        fields("(again 2 times) row 18 in doubt", 4, 18),
        fields("row 18 in doubt", 4, 19),
    };
    EXPECT_EQ(journal.entries, expected);
    // Every line was taken by the sink, so the fallback stream must stay empty.
    EXPECT_EQ(stream.text(), QString()) << "a line the journal took is not written twice";
}

// Each line is still offered to the sink (two entries). Because the sink refuses both, each one is
// written to the stream as "smsdp: " plus its text, with the embedded newline turned into a space.
TEST(JournalPriority, ALineTheJournalDoesNotTakeGoesToTheStream) {
    Stream stream;
    Journal j(stream.file());
    Recorder journal;
    journal.takes = false;
    j.setNativeSink(journal.sink());
    j.line(P::Notice, QStringLiteral("database back"));
    j.line(QStringLiteral("error: secret\nrefused"));
    EXPECT_EQ(journal.entries.size(), 2u);
    EXPECT_EQ(stream.text(), QStringLiteral("smsdp: database back\nsmsdp: error: secret refused\n"));
}

// JOURNAL_STREAM is compared as "device:inode" against the fstat of the descriptor. Only an exact
// match of both numbers counts. Another file, inode 0, an empty value, a bare colon, words and
// trailing characters all fail.
TEST(JournalPriority, TheStreamJournalStreamNames) {
    QTemporaryFile file, other;
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(other.open());
    // Both stat buffers start zeroed before fstat fills them.
    struct stat st {
    }, ost{};
    ASSERT_EQ(::fstat(file.handle(), &st), 0);
    ASSERT_EQ(::fstat(other.handle(), &ost), 0);
    const QByteArray mine =
        QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino));
    const QByteArray others =
        QByteArray::number(qulonglong(ost.st_dev)) + ':' + QByteArray::number(qulonglong(ost.st_ino));
    const struct {
        QByteArray value;
        bool journal;
    } cases[] = {
        {mine, true},        {others, false}, {QByteArray::number(qulonglong(st.st_dev)) + ":0", false},
        {"", false},         {":", false},    {"journal", false},
        {mine + "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isJournalStream(file.handle(), c.value), c.journal) << c.value.constData();
}

// Qt debug and info messages both map to Debug. SQL-module warnings, recognised by their text
// prefix or by a qt.sql category, are lowered to Debug. Other warnings stay Warning, and critical
// and fatal messages map to Error.
TEST(JournalPriority, QtsOwnMessages) {
    const struct {
        QtMsgType type;
        const char* category;
        const char* text;
        P priority;
    } cases[] = {
        {QtDebugMsg, "default", "anything", P::Debug},
        {QtInfoMsg, "default", "anything", P::Debug},
        {QtWarningMsg, "default", "QSqlDatabasePrivate::removeDatabase: connection 'x' is still in use",
         P::Debug},
        {QtWarningMsg, "default", "QPSQLDriver::getResult: Query results lost", P::Debug},
        {QtWarningMsg, "default", "QODBCResult::exec: Unable to execute statement", P::Debug},
        {QtWarningMsg, "qt.sql.qsqlquery", "anything the SQL module says", P::Debug},
        {QtWarningMsg, "default", "QSocketNotifier: Invalid socket 7 and type 'Read', disabling...",
         P::Warning},
        {QtWarningMsg, "qt.core.qobject.connect", "QObject::connect: No such signal", P::Warning},
        {QtCriticalMsg, "default", "anything", P::Error},
        {QtFatalMsg, "default", "anything", P::Error},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qtMessagePriority(c.type, c.category, QString::fromUtf8(c.text)), c.priority) << c.text;

    // The SQL module's real chatter, as Qt hands it over.
    Stream stream;
    Journal j(stream.file());
    Recorder journal;
    j.setNativeSink(journal.sink());
    // routeQtMessages installs a Qt message handler writing into j. It is reset at 168 so no later
    // Qt message reaches this journal after it is destroyed.
    routeQtMessages(j);
    // A query on a default, invalid database makes QSqlQuery warn through Qt. The test expects
    // that warning to arrive at priority 7 with the text "qt: QSqlQuery::...".
    QSqlQuery q(QSqlDatabase{});
    q.exec(QStringLiteral("select 1"));
    qWarning("the gateway's own warning through Qt");
    qInstallMessageHandler(nullptr);
    ASSERT_EQ(journal.entries.size(), 2u);
    EXPECT_TRUE(journal.entries[0].contains("PRIORITY=7")) << journal.entries[0].join('|').constData();
    EXPECT_TRUE(journal.entries[0][0].startsWith("MESSAGE=qt: QSqlQuery::"))
        << journal.entries[0][0].constData();
    // A warning from the application itself keeps priority 4 and gets the "qt: " prefix.
    EXPECT_EQ(journal.entries[1], fields("qt: the gateway's own warning through Qt", 4));
}

}  // namespace
