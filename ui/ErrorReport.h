// The standard error report and the plain message box, in one place so that
// tests can answer them instead of a person: with a recorder installed no
// modal window ever opens.
#pragma once

#include <QString>
#include <functional>

namespace smsdp::ui {

enum class MessageKind { ErrorReport, Plain };

// Receives every message the console would show.
using MessageRecorder = std::function<void(MessageKind kind, const QString& text)>;

// Installs a recorder (tests); an empty one restores the real message boxes.
void setMessageRecorder(MessageRecorder recorder);

// Error icon, the application title ("smsdp") as caption, the error's text.
// Application-modal, but without an event loop of its own: the poll timer
// goes on behind it and a report never opens inside another. One report at
// a time: while it is open, the same error again is counted in its text
// ("again N times"), another error takes its place.
void showErrorReport(const QString& text);

// A plain message box with an OK button ("数据库连接失败"), shown without
// waiting for the click.
void showPlainMessage(const QString& text);

// The caption of both: the executable's file name without its extension.
QString applicationTitle();

}  // namespace smsdp::ui
