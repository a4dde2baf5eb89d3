#include "ui/HistoryModel.h"

#include "core/Error.h"
#include "core/MessageStore.h"
#include "core/Reports.h"

#include <QScopeGuard>

namespace smsdp::ui {

namespace {

const char* const kTitles[HistoryModel::ColumnCount] = {"状态", "电话", "消息", "回执"};

bool inDoubt(const HistoryRow& row) {
    return !row.inDoubt.isNull() && row.v1.toString() == kFailedWord;
}

QString statusText(const HistoryRow& row) {
    if (row.v1.isNull())
        return {};
    return inDoubt(row) ? kInDoubtStatus : row.v1.toString();
}

QString statusTip(const HistoryRow& row) {
    if (!inDoubt(row))
        return statusText(row);
    const QString why = row.inDoubt.toInt() == kInDoubtStopped
                            ? QStringLiteral("网关在发送途中停止")
                            : QStringLiteral("已交给调制解调器，未得到确认");
    return QStringLiteral("%1：%2，短信可能已到达对方手机；需要时请重发").arg(kInDoubtStatus, why);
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

HistoryModel::HistoryModel(QObject* parent) : QAbstractTableModel(parent) {}

HistoryModel::~HistoryModel() = default;

void HistoryModel::setSource(std::unique_ptr<HistorySource> source) {
    clear();
    source_ = std::move(source);
    fetchBatch();
}

void HistoryModel::clear() {
    releaseSource();
    if (rows_.empty())
        return;
    beginResetModel();
    rows_.clear();
    rows_.shrink_to_fit();
    endResetModel();
}

void HistoryModel::releaseSource() {
    source_.reset();
}

void HistoryModel::fetchBatch() {
    // Views (and the model tester) may ask for more from inside the signals of
    // the batch going in; the next batch waits until this one is in.
    if (!source_ || reading_)
        return;
    reading_ = true;
    const auto done = qScopeGuard([this] { reading_ = false; });
    std::vector<HistoryRow> batch;
    batch.reserve(kBatchSize);
    bool more = false;
    try {
        more = source_->read(kBatchSize, batch);
    } catch (...) {
        releaseSource();
        throw;
    }
    if (!batch.empty()) {
        const int first = static_cast<int>(rows_.size());
        beginInsertRows({}, first, first + static_cast<int>(batch.size()) - 1);
        rows_.insert(rows_.end(), std::make_move_iterator(batch.begin()),
                     std::make_move_iterator(batch.end()));
        endInsertRows();
    }
    if (!more)
        releaseSource();
}

void HistoryModel::removeShownRows(int row, int count) {
    if (count <= 0)
        return;
    Q_ASSERT(row >= 0 && row + count <= rowCount());
    beginRemoveRows({}, row, row + count - 1);
    rows_.erase(rows_.begin() + row, rows_.begin() + row + count);
    endRemoveRows();
}

int HistoryModel::appendShownRow(HistoryRow row) {
    const int at = static_cast<int>(rows_.size());
    beginInsertRows({}, at, at);
    rows_.push_back(std::move(row));
    endInsertRows();
    return at;
}

int HistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const HistoryRow& row = rows_[static_cast<size_t>(index.row())];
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

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (orientation == Qt::Vertical)
        return section + 1;  // the record number
    if (section >= 0 && section < ColumnCount)
        return QString::fromUtf8(kTitles[section]);
    return {};
}

Qt::ItemFlags HistoryModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

bool HistoryModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && source_ != nullptr && !reading_;
}

void HistoryModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid() || !source_)
        return;
    try {
        fetchBatch();
    } catch (const Error& e) {
        // The view asks from inside its own layout and scrolling code, where an
        // exception has nowhere sensible to go; the window reports it instead.
        emit fetchFailed(e.text());
    }
}

}  // namespace smsdp::ui
