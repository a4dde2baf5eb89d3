/*
 * Splits a SQL script into trimmed statements at semicolons, scanning one character at a time.
 * Quoted text is copied whole, so the semicolons and dashes inside it stay literal, and a
 * double-dash comment is skipped up to its newline.
 */
#include "core/SqlScript.h"

namespace smsdp {

QStringList splitSqlScript(const QString& script) {
    QStringList statements;
    QString statement;
    auto flush = [&] {
        const QString s = statement.trimmed();
        statement.clear();
        if (!s.isEmpty())
            statements << s;
    };
    qsizetype i = 0;
    while (i < script.size()) {
        const QChar c = script[i];
        if (c == u'\'' || c == u'"') {
            qsizetype end = i + 1;
            while (end < script.size() && script[end] != c)
                ++end;
            statement += script.mid(i, end + 1 - i);
            i = end + 1;
        } else if (c == u'-' && i + 1 < script.size() && script[i + 1] == u'-') {
            const qsizetype end = script.indexOf(u'\n', i);
            // The newline is kept, so the words on either side of the comment stay apart.
            i = end < 0 ? script.size() : end;
        } else if (c == u';') {
            flush();
            ++i;
        } else {
            statement += c;
            ++i;
        }
    }
    flush();
    return statements;
}

}  // namespace smsdp
