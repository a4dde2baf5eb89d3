// The history grid's rows: a read-only snapshot of one search over OutBox.
//
// The search hands over a source of rows (core/HistorySource.h); the model reads
// it in batches as the view scrolls (canFetchMore/fetchMore), so a table of
// any size opens at once and only the rows looked at are held in memory. Rows
// already read never change; the source's database snapshot covers the rest,
// so the grid shows the table as it was when the search ran until the next
// search. Rows deleted or added through the window are removed or appended
// here by the window itself.
#pragma once

#include "core/HistorySource.h"

#include <QAbstractTableModel>
#include <QString>
#include <QVariant>
#include <memory>
#include <vector>

namespace smsdp::ui {

class HistoryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // The report column at the right end shows what the network said of the
    // delivery: "已送达", "送达中(0xNN)" (still trying), "未送达(0xNN)", or
    // nothing while nothing is known. A status in doubt reads "失败(不明)".
    enum Column { StatusColumn = 0, NumberColumn = 1, TextColumn = 2, ReportColumn = 3, ColumnCount = 4 };
    static constexpr int kBatchSize = 256;

    explicit HistoryModel(QObject* parent = nullptr);
    ~HistoryModel() override;

    // Shows the rows of `source` in place of the current ones and reads the
    // first batch now. Throws DbError when reading fails.
    void setSource(std::unique_ptr<HistorySource> source);
    // Empties the grid and lets the source go.
    void clear();
    // Keeps the rows read so far and lets the source go (no more rows come).
    void releaseSource();
    bool hasSource() const { return source_ != nullptr; }

    // Reads one more batch; throws DbError when reading fails (the source is
    // then let go and the rows read so far stay).
    void fetchBatch();

    const HistoryRow& rowAt(int row) const { return rows_.at(static_cast<size_t>(row)); }
    // Removes `count` rows from `row` on (rows the window has deleted).
    void removeShownRows(int row, int count);
    // Adds a row after the rows read so far (rows read later follow it, so it
    // stays where the operator saw it appear) and returns its position.
    int appendShownRow(HistoryRow row);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

signals:
    // Reading more rows for the view failed; the grid keeps what it has.
    void fetchFailed(const QString& text);

private:
    void readBatch();  // throws DbError

    std::vector<HistoryRow> rows_;
    std::unique_ptr<HistorySource> source_;
    bool reading_ = false;  // a batch is going in; views asking for more meanwhile wait
};

}  // namespace smsdp::ui
