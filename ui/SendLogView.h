// The send log shown in the console's list view: one top-level item per line,
// columns caption, status, number, text.
#pragma once

#include "dispatch/SendLog.h"

class QTreeWidget;

namespace smsdp::ui {

class SendLogView : public SendLog {
public:
    explicit SendLogView(QTreeWidget* tree) : tree_(tree) {}
    int lineCount() const override;
    SendLogLine line(int index) const override;
    void appendLine(const QString& caption, const SendLogLine& line) override;
    void setStatus(int index, const QString& status) override;

private:
    QTreeWidget* tree_;
};

}  // namespace smsdp::ui
