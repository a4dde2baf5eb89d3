#include "ui/SendLogView.h"

#include <QTreeWidget>

namespace smsdp::ui {

namespace {
enum Column { Caption = 0, Status = 1, Phone = 2, Message = 3 };
}

int SendLogView::lineCount() const {
    return tree_->topLevelItemCount();
}

SendLogLine SendLogView::line(int index) const {
    const QTreeWidgetItem* item = tree_->topLevelItem(index);
    if (!item)
        return {};
    return {item->text(Status), item->text(Phone), item->text(Message)};
}

void SendLogView::appendLine(const QString& caption, const SendLogLine& line) {
    auto* item = new QTreeWidgetItem(tree_, QStringList{caption, line.status, line.phone, line.message});
    if (!line.reason.isEmpty())
        item->setToolTip(Status, line.reason);  // why it failed
}

void SendLogView::setStatus(int index, const QString& status) {
    if (QTreeWidgetItem* item = tree_->topLevelItem(index))
        item->setText(Status, status);
}

}  // namespace smsdp::ui
