// The read-only grids of the history window (OutBox) and of the InBox
// window: each a snapshot of one search.
//
// The search hands over a source of rows (core/HistorySource.h); the model
// reads it in batches as the view scrolls (canFetchMore/fetchMore), so a
// table of any size opens at once and only the rows looked at are held in
// memory. Rows already read never change; the source's database snapshot
// covers the rest, so the grid shows the table as it was when the search ran
// until the next search. Rows deleted or added through the history window
// are removed or appended here by the window itself.
#pragma once

#include "core/Error.h"
#include "core/HistorySource.h"

#include <QAbstractTableModel>
#include <QScopeGuard>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

class QTableView;

namespace smsdp::ui {

// What the grids share whatever their rows: titles, record numbers, flags,
// and the signal of a failed read.
class BatchModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kBatchSize = 256;

    BatchModel(QStringList titles, QObject* parent);
    ~BatchModel() override;

    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    // Reading more rows for the view failed; the grid keeps what it has.
    void fetchFailed(const QString& text);

private:
    QStringList titles_;
};

// The rows of one search and the source of the rest.
template <typename Row>
class RowsModel : public BatchModel {
public:
    using BatchModel::BatchModel;

    // Shows the rows of `source` in place of the current ones and reads the
    // first batch now. Throws DbError when reading fails.
    void setSource(std::unique_ptr<RowSource<Row>> source) {
        clear();
        source_ = std::move(source);
        fetchBatch();
    }
    // Empties the grid and lets the source go.
    void clear() {
        releaseSource();
        if (rows_.empty())
            return;
        beginResetModel();
        rows_.clear();
        rows_.shrink_to_fit();
        endResetModel();
    }
    // Keeps the rows read so far and lets the source go (no more rows come).
    void releaseSource() { source_.reset(); }
    bool hasSource() const { return source_ != nullptr; }

    // Reads one more batch; throws DbError when reading fails (the source is
    // then let go and the rows read so far stay).
    void fetchBatch() {
        // Views (and the model tester) may ask for more from inside the signals of
        // the batch going in; the next batch waits until this one is in.
        if (!source_ || reading_)
            return;
        reading_ = true;
        const auto done = qScopeGuard([this] { reading_ = false; });
        std::vector<Row> batch;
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

    const Row& rowAt(int row) const { return rows_.at(static_cast<size_t>(row)); }
    // Removes `count` rows from `row` on (rows the window has deleted).
    void removeShownRows(int row, int count) {
        if (count <= 0)
            return;
        Q_ASSERT(row >= 0 && row + count <= rowCount());
        beginRemoveRows({}, row, row + count - 1);
        rows_.erase(rows_.begin() + row, rows_.begin() + row + count);
        endRemoveRows();
    }
    // Adds a row after the rows read so far (rows read later follow it, so it
    // stays where the operator saw it appear) and returns its position.
    int appendShownRow(Row row) {
        const int at = static_cast<int>(rows_.size());
        beginInsertRows({}, at, at);
        rows_.push_back(std::move(row));
        endInsertRows();
        return at;
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    bool canFetchMore(const QModelIndex& parent) const override {
        return !parent.isValid() && source_ != nullptr && !reading_;
    }
    void fetchMore(const QModelIndex& parent) override {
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

protected:
    // The row of a valid index of this model, else null.
    const Row* rowOf(const QModelIndex& index) const {
        if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
            return nullptr;
        return &rows_[static_cast<size_t>(index.row())];
    }

private:
    std::vector<Row> rows_;
    std::unique_ptr<RowSource<Row>> source_;
    bool reading_ = false;  // a batch is going in; views asking for more meanwhile wait
};

// The history grid: OutBox rows.
class HistoryModel : public RowsModel<HistoryRow> {
public:
    // The report column at the right end shows what the network said of the
    // delivery: "已送达", "送达中(0xNN)" (still trying), "未送达(0xNN)", or
    // nothing while nothing is known. A status in doubt reads "失败(不明)".
    // The status cell's tooltip adds what OutBox keeps of a row's tries: why
    // it failed or waits to be tried again (Reason), its tries so far
    // (Attempts) and, for a waiting row, when it may go (NotBefore).
    enum Column { StatusColumn = 0, NumberColumn = 1, TextColumn = 2, ReportColumn = 3, ColumnCount = 4 };

    explicit HistoryModel(QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
};

// The InBox grid: received messages, newest first. A message whose parts
// did not all arrive is marked "不完整" in the last column, "备注".
class InBoxModel : public RowsModel<InBoxRow> {
public:
    enum Column {
        TimeColumn = 0,    // ReceivedTime
        SenderColumn = 1,  // Sender
        TextColumn = 2,    // Msg
        PartsColumn = 3,   // Parts
        MarkColumn = 4,    // Complete = 0: "不完整"
        ColumnCount = 5
    };

    explicit InBoxModel(QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
};

// The grids' common look: movable, resizable titles 16 pixels high, record
// numbers in fixed rows of 16 pixels, and the columns' widths.
void setUpRecordGrid(QTableView* grid, QAbstractItemModel* model, std::initializer_list<int> widths);

}  // namespace smsdp::ui
