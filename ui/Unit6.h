// The InBox window `TForm6`: the messages the gateway received, newest
// first, narrowed to those whose number or text contains a search text.
// Read-only and not modal; it works beside the send cycle.
//
// Like the history window it reads through a connection of its own, opened
// on the main connection string, from a snapshot taken at the search and
// kept while the operator scrolls (core/HistorySource.h); rows stored after
// the search show at the next one. The snapshot is let go when the window
// is hidden and before each search.
#pragma once

#include "ui/ImageList.h"

#include <QWidget>
#include <memory>

class QFrame;
class QLineEdit;
class QPushButton;
class QTableView;

namespace Ui {
class Form6;
}

namespace smsdp {
class Database;
namespace ui {
class FindDialog;
class InBoxModel;
}  // namespace ui
}  // namespace smsdp

class TForm6 : public QWidget {
    Q_OBJECT
public:
    // `connection` is the main window's connection, borrowed for the life of the window.
    explicit TForm6(smsdp::Database& connection, QWidget* parent = nullptr);
    ~TForm6() override;

    // Event handlers; database errors leave them as exceptions (DbError).
    void FormShow();        // shown from hidden: search
    void RzBitBtn2Click();  // "查找": search
    void openFindDialog();  // Ctrl+F

    smsdp::ui::InBoxModel* model() const { return model_; }
    smsdp::ui::FindDialog* findDialog() const { return find_; }

    QFrame* RzPanel1;
    QLineEdit* RzEdit1;
    QPushButton* RzBitBtn2;
    QTableView* DBGridEh1;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void search();
    smsdp::Database& cursorConnection();

    std::unique_ptr<Ui::Form6> ui_;
    smsdp::Database& connection_;
    std::unique_ptr<smsdp::Database> cursorDb_;  // the grid's reads
    smsdp::ui::ImageList ilimage_;
    smsdp::ui::InBoxModel* model_;
    smsdp::ui::FindDialog* find_ = nullptr;
};
