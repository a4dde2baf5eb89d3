// The one exception type of the system: its text is what the operator reads
// in the error report, so it names the field, file or port concerned.
#pragma once

#include <QString>
#include <stdexcept>

namespace smsdp {

class Error : public std::runtime_error {
public:
    explicit Error(const QString& text) : std::runtime_error(text.toStdString()), text_(text) {}
    const QString& text() const noexcept { return text_; }

private:
    QString text_;
};

// A database failure, carrying the driver's text (never the password).
class DbError : public Error {
public:
    using Error::Error;
};

// An OutBox row that is no longer there (deleted meanwhile): trying the same
// write again cannot help.
class RowGone : public DbError {
public:
    using DbError::DbError;
};

// A failed write of the settings file: "Unable to write to <path>".
class SettingsWriteError : public Error {
public:
    using Error::Error;
};

}  // namespace smsdp
