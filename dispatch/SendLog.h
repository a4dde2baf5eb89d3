// The send log: what the send cycles of this run did, one line per cycle that
// found a row, in memory only. The console shows it in a list view; this is
// the interface the cycle and the resend work against.
#pragma once

#include <QString>
#include <vector>

namespace smsdp {

inline const QString kLogColumns[] = {QStringLiteral("序号"), QStringLiteral("状态"), QStringLiteral("手机"),
                                      QStringLiteral("短信内容")};

struct SendLogLine {
    QString status;  // "已发", "失败" or "失败(不明)"
    QString phone;
    QString message;
    qint64 rowId = 0;     // the OutBox row, for the journal; not shown in the console
    QString reason = {};  // why it failed: refused before the modem, or the library's reason
};

class SendLog {
public:
    virtual ~SendLog() = default;
    virtual int lineCount() const = 0;
    virtual SendLogLine line(int index) const = 0;
    // `caption` is the line's position counted from 0, as decimal text.
    virtual void appendLine(const QString& caption, const SendLogLine& line) = 0;
    virtual void setStatus(int index, const QString& status) = 0;
};

// Appends a line numbered by its position: the first line reads "0".
void logAttempt(SendLog& log, const SendLogLine& line);

// A send log without a view (benchmarks, tests, a console-less gateway).
class MemorySendLog : public SendLog {
public:
    int lineCount() const override { return static_cast<int>(lines_.size()); }
    SendLogLine line(int index) const override { return lines_.at(static_cast<size_t>(index)).line; }
    QString caption(int index) const { return lines_.at(static_cast<size_t>(index)).caption; }
    void appendLine(const QString& caption, const SendLogLine& line) override {
        lines_.push_back({caption, line});
    }
    void setStatus(int index, const QString& status) override {
        lines_.at(static_cast<size_t>(index)).line.status = status;
    }

private:
    struct Entry {
        QString caption;
        SendLogLine line;
    };
    std::vector<Entry> lines_;
};

}  // namespace smsdp
