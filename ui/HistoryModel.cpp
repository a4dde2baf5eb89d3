#include "ui/HistoryModel.h"

#include "core/MessageStore.h"
#include "core/ReportStore.h"
#include "core/SqlRows.h"

#include <QHeaderView>
#include <QTableView>
#include <QTextDocument>

#include <algorithm>

namespace smsdp::ui {

namespace {

QStringList titles(std::initializer_list<const char*> texts) {
    QStringList out;
    for (const char* t : texts)
        out << QString::fromUtf8(t);
    return out;
}

bool inDoubt(const HistoryRow& row) {
    return !row.inDoubt.isNull() && row.v1.toString() == kFailedWord;
}

QString statusText(const HistoryRow& row) {
    if (row.v1.isNull())
        return {};
    return inDoubt(row) ? kInDoubtStatus : row.v1.toString();
}

// The most of a text from the table that a tooltip shows: OutBox.Reason's width.
constexpr int kShownChars = 250;
// Lines longer than this go to the tooltip as rich text, which Qt wraps at about this width.
constexpr int kTipLineChars = 80;

// A text from the table (an outside writer's too) as one line of a tooltip:
// line breaks, tabs and other control characters as blanks, runs of blanks
// as one, the marks that would turn the direction of the text around left
// out, and at most kShownChars characters, then "…".
QString tipLine(const QString& text) {
    QString line;
    line.reserve(std::min<qsizetype>(text.size(), kShownChars + 1));
    int chars = 0;       // characters, as the column counts them: a surrogate pair is one
    bool blank = false;  // a blank is owed before the next character
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
            continue;
        if (c.isSpace() || c.category() == QChar::Other_Control) {
            blank = chars > 0;
            continue;
        }
        if (c.isLowSurrogate()) {
            line += c;
            continue;
        }
        if (chars + (blank ? 1 : 0) >= kShownChars)
            return line + u'…';
        if (blank) {
            line += u' ';
            ++chars;
            blank = false;
        }
        line += c;
        ++chars;
    }
    return line;
}

QString timeText(const QVariant& t) {
    return t.typeId() == QMetaType::QDateTime ? t.toDateTime().toString(kSendTimeFormat)
                                              : tipLine(t.toString());
}

// What the status cell's tooltip says: the status, and why a row failed or
// waits to be tried again, its tries so far and when it may go.
QString statusTip(const HistoryRow& row) {
    const QString reason = tipLine(row.reason);
    const int attempts = row.attempts.isNull() ? 0 : row.attempts.toInt();
    QStringList lines;
    // A row not finished waits after a failure; a sent one may keep a
    // failure before, or the archive's refusal of its copy.
    const QString reasonLabel = row.v1.isNull()                  ? QStringLiteral("上次失败：")
                                : row.v1.toString() == kSentWord ? QStringLiteral("备注：")
                                                                 : QStringLiteral("原因：");
    if (inDoubt(row)) {
        const QString why = row.inDoubt.toInt() == kInDoubtStopped
                                ? QStringLiteral("网关在发送途中停止")
                                : QStringLiteral("已交给调制解调器，未得到确认");
        lines << QStringLiteral("%1：%2，短信可能已到达对方手机；需要时请重发").arg(kInDoubtStatus, why);
    } else if (!row.v1.isNull()) {
        lines << tipLine(row.v1.toString());
    } else if (row.v2.isNull()) {
        if (!reason.isEmpty() || attempts > 0)
            lines << QStringLiteral("等待重试");
        else if (!row.notBefore.isNull())
            lines << QStringLiteral("等待发送");
        else
            return {};
    } else {
        // Claimed (or an outside writer's mark): only a row tried before has more to say.
        if (reason.isEmpty() && attempts <= 0)
            return {};
        lines << tipLine(row.v2.toString());
    }
    if (!reason.isEmpty())
        lines << reasonLabel + reason;
    if (attempts > 0)
        lines << QStringLiteral("已尝试 %1 次").arg(attempts);
    if (row.v1.isNull() && row.v2.isNull() && !row.notBefore.isNull())
        lines << QStringLiteral("不早于 %1 发送").arg(timeText(row.notBefore));
    const QString tip = lines.join(u'\n');
    // A tooltip takes a text that looks like markup for rich text, and shows
    // a plain one on one line however long: such a tip goes as rich text of
    // its own, escaped, which the tooltip wraps.
    const bool longLine =
        std::any_of(lines.cbegin(), lines.cend(), [](const QString& l) { return l.size() > kTipLineChars; });
    if (longLine || Qt::mightBeRichText(tip))
        return Qt::convertFromPlainText(tip, Qt::WhiteSpaceNormal);
    return tip;
}

QString hex(int status) {
    return QStringLiteral("0x") + QString::number(status, 16).toUpper().rightJustified(2, u'0');
}

QString reportCell(const QVariant& report) {
    if (report.isNull())
        return {};
    if (report.typeId() != QMetaType::Int)
        return report.toString();
    const int value = report.toInt();
    switch (reportState(report)) {
        case ReportState::Delivered:
            return QStringLiteral("已送达");
        case ReportState::Trying:
            return QStringLiteral("送达中(%1)").arg(hex(value));
        case ReportState::Failed:
            return QStringLiteral("未送达(%1)").arg(hex(value));
        case ReportState::Unknown:
            break;
    }
    return QString::number(value);
}

QString reportTip(const QVariant& report) {
    if (report.isNull())
        return {};
    if (report.typeId() != QMetaType::Int)
        return QStringLiteral("回执 %1").arg(report.toString());
    const int value = report.toInt();
    QString meaning;
    switch (reportState(report)) {
        case ReportState::Delivered:
            meaning = QStringLiteral("每一段都已送达");
            break;
        case ReportState::Trying:
            meaning = QStringLiteral("短信中心仍在尝试送达");
            break;
        case ReportState::Failed:
            meaning = value < 0x60   ? QStringLiteral("未送达，永久错误")
                      : value < 0x80 ? QStringLiteral("未送达，临时错误，不再尝试")
                                     : QStringLiteral("未送达");
            break;
        case ReportState::Unknown:
            break;
    }
    const QString head = value == 0 ? QStringLiteral("回执 0")
                                    : QStringLiteral("回执 %1 (TP-Status %2)").arg(value).arg(hex(value));
    return meaning.isEmpty() ? head : head + QStringLiteral("：") + meaning;
}

}  // namespace

BatchModel::BatchModel(QStringList titles, QObject* parent)
    : QAbstractTableModel(parent), titles_(std::move(titles)) {}

BatchModel::~BatchModel() = default;

int BatchModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(titles_.size());
}

QVariant BatchModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (orientation == Qt::Vertical)
        return section + 1;  // the record number
    if (section >= 0 && section < titles_.size())
        return titles_[section];
    return {};
}

Qt::ItemFlags BatchModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

HistoryModel::HistoryModel(QObject* parent) : RowsModel(titles({"状态", "电话", "消息", "回执"}), parent) {}

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
    const HistoryRow* at = rowOf(index);
    if (!at)
        return {};
    const HistoryRow& row = *at;
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            switch (index.column()) {
                case StatusColumn:
                    return role == Qt::ToolTipRole ? statusTip(row) : statusText(row);
                case NumberColumn:
                    return row.mbno;
                case TextColumn:
                    return row.msg;
                case ReportColumn:
                    return role == Qt::ToolTipRole ? reportTip(row.report) : reportCell(row.report);
            }
            break;
        case Qt::TextAlignmentRole:
            // The text sits at the top of the line, the other columns in its middle.
            return index.column() == TextColumn ? int(Qt::AlignLeft | Qt::AlignTop)
                                                : int(Qt::AlignLeft | Qt::AlignVCenter);
        default:
            break;
    }
    return {};
}

InBoxModel::InBoxModel(QObject* parent)
    : RowsModel(titles({"时间", "号码", "短信内容", "条数", "备注"}), parent) {}

QVariant InBoxModel::data(const QModelIndex& index, int role) const {
    const InBoxRow* at = rowOf(index);
    if (!at)
        return {};
    const InBoxRow& row = *at;
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            switch (index.column()) {
                case TimeColumn: {
                    if (row.receivedTime.typeId() == QMetaType::QDateTime)
                        return row.receivedTime.toDateTime().toString(kSendTimeFormat);
                    return row.receivedTime.toString();
                }
                case SenderColumn:
                    return row.sender;
                case TextColumn:
                    return row.msg;
                case PartsColumn:
                    return QString::number(row.parts);
                case MarkColumn:
                    if (row.complete)
                        return QString();
                    return role == Qt::ToolTipRole
                               ? QStringLiteral("不完整：有的分段在时限内没有收到，内容只是收到的部分")
                               : QStringLiteral("不完整");
            }
            break;
        case Qt::TextAlignmentRole:
            // The text sits at the top of the line as in the history grid; the count to the right.
            if (index.column() == TextColumn)
                return int(Qt::AlignLeft | Qt::AlignTop);
            if (index.column() == PartsColumn)
                return int(Qt::AlignRight | Qt::AlignVCenter);
            return int(Qt::AlignLeft | Qt::AlignVCenter);
        default:
            break;
    }
    return {};
}

void setUpRecordGrid(QTableView* grid, QAbstractItemModel* model, std::initializer_list<int> widths) {
    grid->setModel(model);
    QHeaderView* titles = grid->horizontalHeader();
    titles->setSectionsMovable(true);
    titles->setSectionResizeMode(QHeaderView::Interactive);
    titles->setHighlightSections(false);
    titles->setFixedHeight(16);
    titles->setStretchLastSection(false);
    int column = 0;
    for (int width : widths)
        grid->setColumnWidth(column++, width);
    QHeaderView* recordNumbers = grid->verticalHeader();
    recordNumbers->setSectionResizeMode(QHeaderView::Fixed);
    recordNumbers->setMinimumSectionSize(16);
    recordNumbers->setDefaultSectionSize(16);
    recordNumbers->setDefaultAlignment(Qt::AlignRight | Qt::AlignVCenter);
    recordNumbers->setHighlightSections(true);
}

}  // namespace smsdp::ui
