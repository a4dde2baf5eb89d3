// The history window `TForm4`: browses OutBox by status filter and search
// text, deletes the current row or every row shown, and queues a new message
// through the new-message dialog. Not modal; it works beside the send cycle.
//
// Reads go through a connection of the window's own, opened on the main
// connection string: the grid reads its rows a batch at a time from a
// snapshot that stays open while the operator scrolls (an unfinished query
// on SQLite, a read-only transaction on PostgreSQL; core/HistorySource.h). On the
// main connection that snapshot would be in the way of the send cycle: its
// writes would wait for the read to end before they commit (SQLite) or join
// the history window's transaction (PostgreSQL). Deletes and inserts go
// through the main connection. The snapshot is let go when the window is
// hidden and before each search.
#pragma once

#include "ui/ImageList.h"

#include <QWidget>
#include <functional>
#include <memory>

class QComboBox;
class QFrame;
class QLineEdit;
class QPushButton;
class QTableView;
class TForm5;

namespace Ui {
class Form4;
}

namespace smsdp {
class Database;
class HistoryStore;
namespace ui {
class FindDialog;
class HistoryModel;
}  // namespace ui
}  // namespace smsdp

class TForm4 : public QWidget {
    Q_OBJECT
public:
    // `connection` is the main window's connection, borrowed for the life of the window.
    explicit TForm4(smsdp::Database& connection, QWidget* parent = nullptr);
    ~TForm4() override;

    // Event handlers; database errors leave them as exceptions (DbError).
    void FormShow();           // shown from hidden: search
    void RzComboBox1Change();  // filter changed: search
    void RzBitBtn2Click();     // "查找": search
    void RzBitBtn11Click();    // "删除": delete the current row
    void RzBitBtn4Click();     // "清除所有": delete every row shown
    void RzBitBtn1Click();     // "新增": queue a message through the dialog
    void openFindDialog();     // Ctrl+F

    // Runs the new-message dialog and returns its result; by default exec().
    // Tests answer the dialog through it instead of a person.
    using DialogRunner = std::function<int(TForm5&)>;
    void setDialogRunner(DialogRunner runner);

    const smsdp::ui::ImageList& ilimage() const { return ilimage_; }
    smsdp::ui::HistoryModel* model() const { return model_; }
    smsdp::ui::FindDialog* findDialog() const { return find_; }

    QFrame* RzPanel1;
    QPushButton* RzBitBtn1;
    QPushButton* RzBitBtn11;
    QPushButton* RzBitBtn4;
    QComboBox* RzComboBox1;
    QLineEdit* RzEdit1;
    QPushButton* RzBitBtn2;
    QTableView* DBGridEh1;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void search();
    void letCursorGo();
    smsdp::Database& cursorConnection();
    int currentRow() const;
    void moveTo(int row);

    std::unique_ptr<Ui::Form4> ui_;
    smsdp::Database& connection_;
    std::unique_ptr<smsdp::HistoryStore> store_;  // deletes, on the main connection
    std::unique_ptr<smsdp::Database> cursorDb_;   // the grid's reads
    smsdp::ui::ImageList ilimage_;
    smsdp::ui::HistoryModel* model_;
    smsdp::ui::FindDialog* find_ = nullptr;
    DialogRunner runDialog_;
};
