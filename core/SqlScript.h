// A script of SQL statements, as the schema files are written: statements
// separated by ";", quoted text ('…' and "…") kept whole, "--" comments to
// the end of the line dropped.
#pragma once

#include <QString>
#include <QStringList>

namespace smsdp {

// The script's statements, trimmed, empty ones left out.
QStringList splitSqlScript(const QString& script);

}  // namespace smsdp
