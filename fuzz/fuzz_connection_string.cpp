// Any text as a connection string: which engine it names, its secrets, and
// that no secret survives scrub(), whatever text the driver wraps around it.
// No connection is opened. Also the LIKE pattern of a history search: any
// search text comes out escaped and between two '%'.
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/ConnectionString.h"
#include "core/Database.h"
#include "core/MessageStore.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool special(QChar c) {
    return c == u'%' || c == u'_' || c == u'[' || c == u'\\';
}

void checkPattern(const QString& search) {
    const QString p = smsdp::containsPattern(search);
    check(p.size() >= 2 && p.startsWith(u'%') && p.endsWith(u'%'));
    // Undo the escapes: every special character must carry one, and
    // nothing else may.
    QString plain;
    const qsizetype end = p.size() - 1;
    for (qsizetype i = 1; i < end; ++i) {
        const QChar c = p[i];
        if (c == u'\\') {
            check(i + 1 < end && special(p[i + 1]));
            plain += p[++i];
        } else {
            check(!special(c));
            plain += c;
        }
    }
    check(plain == search);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const QString cs = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

    const smsdp::Dialect d = smsdp::dialectOf(cs);
    check((d == smsdp::Dialect::None) == cs.trimmed().isEmpty());
    const QStringList secrets = smsdp::secretsOf(cs);
    if (d == smsdp::Dialect::None || d == smsdp::Dialect::Sqlite)
        check(secrets.isEmpty());

    smsdp::Database db(QStringLiteral("fuzz"));
    db.setConnectionString(cs);
    check(db.connectionString() == cs && db.dialect() == d);

    // The texts an error may carry: the whole address (as QUrl quotes it), a
    // secret alone, a secret inside other words.
    QStringList texts{cs, QStringLiteral("Invalid PostgreSQL address: source was \"%1\"").arg(cs)};
    for (const QString& s : secrets) {
        check(!s.isEmpty());
        texts << s << QStringLiteral("password=%1;user=x").arg(s) << s + s;
    }
    for (const QString& text : texts) {
        const QString scrubbed = db.scrub(text);
        for (const QString& s : secrets) {
            // A secret that starts or ends with a star may be rebuilt by the
            // mask next to it ("a***" in "aa***"); nothing can tell that from
            // the mask. Any other secret must be gone.
            if (s.startsWith(u'*') || s.endsWith(u'*'))
                continue;
            check(!scrubbed.contains(s));
        }
    }

    checkPattern(cs);
    return 0;
}
