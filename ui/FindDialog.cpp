#include "ui/FindDialog.h"

#include "ui_FindDialog.h"

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QTableView>

namespace smsdp::ui {

namespace {

bool rowMatches(const QAbstractItemModel& model, int row, int column, const QString& text,
                Qt::CaseSensitivity cs) {
    const int first = column < 0 ? 0 : column;
    const int last = column < 0 ? model.columnCount() - 1 : column;
    for (int c = first; c <= last; ++c)
        if (model.index(row, c).data(Qt::DisplayRole).toString().contains(text, cs))
            return true;
    return false;
}

}  // namespace

int findNextRow(QAbstractItemModel& model, int from, int column, const QString& text,
                Qt::CaseSensitivity cs) {
    if (text.isEmpty() || column >= model.columnCount())
        return -1;
    if (from < -1)
        from = -1;
    // Downwards to the end of the result, reading on as we go.
    for (int row = from + 1;; ++row) {
        if (row >= model.rowCount()) {
            if (!model.canFetchMore({}))
                break;
            const int before = model.rowCount();
            model.fetchMore({});
            if (model.rowCount() == before)
                break;  // nothing more came (a failed read)
        }
        if (rowMatches(model, row, column, text, cs))
            return row;
    }
    // Then from the top through the starting row.
    for (int row = 0; row <= from && row < model.rowCount(); ++row)
        if (rowMatches(model, row, column, text, cs))
            return row;
    return -1;
}

FindDialog::FindDialog(QTableView* grid, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::FindDialog>()), grid_(grid) {
    ui_->setupUi(this);
    connect(ui_->btnFindNext, &QPushButton::clicked, this, &FindDialog::findNext);
    connect(ui_->btnClose, &QPushButton::clicked, this, &FindDialog::close);
    connect(ui_->edtText, &QLineEdit::textChanged, ui_->lblStatus, &QLabel::clear);
}

FindDialog::~FindDialog() = default;

void FindDialog::present() {
    const int chosen = ui_->cbColumn->currentIndex();
    ui_->cbColumn->clear();
    ui_->cbColumn->addItem(QStringLiteral("全部列"), -1);
    if (QAbstractItemModel* model = grid_->model()) {
        // In the order the operator sees them, after any column moves.
        const QHeaderView* header = grid_->horizontalHeader();
        for (int visual = 0; visual < header->count(); ++visual) {
            const int logical = header->logicalIndex(visual);
            ui_->cbColumn->addItem(model->headerData(logical, Qt::Horizontal).toString(), logical);
        }
    }
    ui_->cbColumn->setCurrentIndex(chosen > 0 && chosen < ui_->cbColumn->count() ? chosen : 0);
    ui_->lblStatus->clear();
    show();
    raise();
    activateWindow();
    ui_->edtText->setFocus();
    ui_->edtText->selectAll();
}

bool FindDialog::findNext() {
    QAbstractItemModel* model = grid_->model();
    const QString text = ui_->edtText->text();
    if (!model || text.isEmpty())
        return false;
    const int column = ui_->cbColumn->currentData().isValid() ? ui_->cbColumn->currentData().toInt() : -1;
    const Qt::CaseSensitivity cs = ui_->chkCase->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const int row = findNextRow(*model, grid_->currentIndex().row(), column, text, cs);
    if (row < 0) {
        ui_->lblStatus->setText(QStringLiteral("找不到“%1”").arg(text));
        return false;
    }
    ui_->lblStatus->clear();
    const QModelIndex at = model->index(row, column < 0 ? 0 : column);
    grid_->setCurrentIndex(at);
    grid_->scrollTo(at);
    return true;
}

}  // namespace smsdp::ui
