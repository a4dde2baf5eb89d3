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

// A database failure, carrying the driver's text (never the password), and
// whether trying the same statement again can help: a transient failure is
// of the database or the link (down, busy, locked, timed out), a permanent
// one is of the statement and its values (a constraint, a missing column, a
// refused privilege, a trigger's refusal) and comes back however often it
// is tried.
class DbError : public Error {
public:
    enum class Kind { Transient, Permanent };
    explicit DbError(const QString& text, Kind kind = Kind::Transient, const QString& code = {})
        : Error(text), kind_(kind), code_(code) {}
    // The statement will fail the same way however often it is tried.
    bool permanent() const { return kind_ == Kind::Permanent; }
    // The SQLSTATE (PostgreSQL, ODBC) or SQLite's result code, as text;
    // empty when the driver gave none (a lost link, a failed open).
    const QString& code() const { return code_; }

private:
    Kind kind_;
    QString code_;
};

// An OutBox row that is no longer there (deleted meanwhile): trying the same
// write again cannot help.
class RowGone : public DbError {
public:
    explicit RowGone(const QString& text) : DbError(text, Kind::Permanent) {}
};

// A failed write of the settings file: "Unable to write to <path>".
class SettingsWriteError : public Error {
public:
    using Error::Error;
};

}  // namespace smsdp
