// The history grid's find dialog (Ctrl+F): a text, the column to look in
// (or all of them) and "find next", which moves the grid's current row to the
// next row whose shown text contains it, reading further rows of the result
// as needed and starting again at the top after the last row.
#pragma once

#include <QDialog>
#include <QString>

class QAbstractItemModel;
class QTableView;

namespace Ui {
class FindDialog;
}

namespace smsdp::ui {

// The first row after `from` whose text in `column` (-1: any column) contains
// `text`, continuing from the top through `from` itself; -1 when there is none.
// Rows the model has not read yet are fetched on the way.
int findNextRow(QAbstractItemModel& model, int from, int column, const QString& text,
                Qt::CaseSensitivity cs = Qt::CaseInsensitive);

class FindDialog : public QDialog {
    Q_OBJECT
public:
    explicit FindDialog(QTableView* grid, QWidget* parent = nullptr);
    ~FindDialog() override;

    // Fills the column choice from the grid's titles and shows the dialog.
    void present();
    // Moves the grid to the next match; false (and a note in the dialog) when none.
    bool findNext();

private:
    std::unique_ptr<Ui::FindDialog> ui_;
    QTableView* grid_;
};

}  // namespace smsdp::ui
