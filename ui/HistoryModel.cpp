#include "HistoryModel.h"

#include "core/Error.h"

#include <QSqlError>
#include <QScopeGuard>
#include <QSqlRecord>

namespace smsdp::ui {

namespace {

const char* const kTitles[HistoryModel::ColumnCount] = {"状态", "电话", "消息"};

QString fieldText(const QSqlQuery& q, int field) {
    const QVariant v = q.value(field);
    return v.isNull() ? QString() : v.toString();
}

}  // namespace

HistoryModel::HistoryModel(QObject* parent) : QAbstractTableModel(parent) {}

HistoryModel::~HistoryModel() = default;

void HistoryModel::setCursor(QSqlQuery cursor) {
    clear();
    const QSqlRecord record = cursor.record();
    const struct {
        int* field;
        const char* name;
    } wanted[] = {{&idField_, "ID"}, {&v1Field_, "V1"}, {&mbnoField_, "Mbno"}, {&msgField_, "Msg"}};
    for (const auto& w : wanted) {
        *w.field = record.indexOf(QString::fromLatin1(w.name));  // case-insensitive
        if (*w.field < 0)
            throw DbError(QStringLiteral("OutBox 查询结果中没有字段 %1").arg(QString::fromLatin1(w.name)));
    }
    cursor_ = std::make_unique<QSqlQuery>(std::move(cursor));
    fetchBatch();
}

void HistoryModel::clear() {
    releaseCursor();
    if (rows_.empty()) return;
    beginResetModel();
    rows_.clear();
    rows_.shrink_to_fit();
    endResetModel();
}

void HistoryModel::releaseCursor() {
    if (!cursor_) return;
    cursor_->finish();
    cursor_.reset();
}

void HistoryModel::fetchBatch() {
    // Views (and the model tester) may ask for more from inside the signals of
    // the batch going in; the next batch waits until this one is in.
    if (!cursor_ || reading_) return;
    reading_ = true;
    const auto done = qScopeGuard([this] { reading_ = false; });
    try {
        readBatch();
    } catch (...) {
        releaseCursor();
        throw;
    }
}

void HistoryModel::readBatch() {
    std::vector<HistoryRow> batch;
    batch.reserve(kBatchSize);
    bool more = true;
    while (static_cast<int>(batch.size()) < kBatchSize) {
        if (!cursor_->next()) {
            more = false;
            break;
        }
        HistoryRow row;
        row.id = cursor_->value(idField_).toLongLong();
        row.v1 = cursor_->value(v1Field_);
        if (!row.v1.isNull()) row.v1 = row.v1.toString();
        row.mbno = fieldText(*cursor_, mbnoField_);
        row.msg = fieldText(*cursor_, msgField_);
        batch.push_back(std::move(row));
    }
    // next() answers false both at the end and on a failure; only the error says which.
    const QSqlError error = more ? QSqlError() : cursor_->lastError();
    if (!batch.empty()) {
        const int first = static_cast<int>(rows_.size());
        beginInsertRows({}, first, first + static_cast<int>(batch.size()) - 1);
        rows_.insert(rows_.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        endInsertRows();
    }
    if (!more) {
        releaseCursor();
        if (error.isValid()) throw DbError(error.text());
    }
}

void HistoryModel::removeShownRows(int row, int count) {
    if (count <= 0) return;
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
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const HistoryRow& row = rows_[static_cast<size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        switch (index.column()) {
        case StatusColumn: return row.v1.isNull() ? QString() : row.v1.toString();
        case NumberColumn: return row.mbno;
        case TextColumn: return row.msg;
        }
        break;
    case Qt::TextAlignmentRole:
        // The status and the number sit in the middle of the line, the text at its top.
        return index.column() == TextColumn ? int(Qt::AlignLeft | Qt::AlignTop)
                                            : int(Qt::AlignLeft | Qt::AlignVCenter);
    default: break;
    }
    return {};
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return QAbstractTableModel::headerData(section, orientation, role);
    if (orientation == Qt::Vertical) return section + 1;  // the record number
    if (section >= 0 && section < ColumnCount) return QString::fromUtf8(kTitles[section]);
    return {};
}

Qt::ItemFlags HistoryModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

bool HistoryModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && cursor_ != nullptr && !reading_;
}

void HistoryModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid() || !cursor_) return;
    try {
        fetchBatch();
    } catch (const Error& e) {
        // The view asks from inside its own layout and scrolling code, where an
        // exception has nowhere sensible to go; the window reports it instead.
        emit fetchFailed(e.text());
    }
}

}  // namespace smsdp::ui
