// smsdp-api's settings, checked: settingsProblem() before it serves (what
// keeps it from starting at all), runApiConfigCheck() for --check-config
// (everything it would start on, served nowhere: the settings file's
// [connection] con and [api] keys by their readers' rules, the database and
// the tables the API reads and writes, the certificate and key, whether the
// address can be bound now). No line shows a secret: a connection string
// appears with its password as "***".
#pragma once

#include "core/Settings.h"

#include <QString>
#include <QStringList>

namespace smsdp::api {

// Why smsdp-api cannot start on the file `where` names, read by `settings`:
// missing or unreadable, no con, a listen= that names no address, only one
// of cert and key. Empty when it can.
QString settingsProblem(const SettingsLocation& where, const Settings& settings);

// One line per finding ("error: ...", "warning: ...", "note: ..."), after a
// line naming the file and before a summary.
QStringList apiConfigCheckLines(const SettingsLocation& where, int* errors = nullptr);

// The whole of --check-config: the lines on standard output; 0 when no
// finding is an error, else 1.
int runApiConfigCheck(const SettingsLocation& where);

}  // namespace smsdp::api
