// Any text as a connection string: which engine it names, its secrets, and
// that scrub() leaves no secret where one stands: in the connection string
// quoted whole (read again, it holds none of them), after a password key, in
// a URL's user part, in QUrl's account of one. Text around the secret is any
// text, and scrub() changes nothing where no such form is. No connection is
// opened. Also the LIKE pattern of a history search: any search text comes
// out escaped and between two '%'.
#include <QString>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/ConnectionString.h"
#include "core/Database.h"
#include "core/SqlRows.h"

namespace {

// Names the failed check's line, so a crash input is quick to read.
void checkAt(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}
#define check(ok) checkAt((ok), __LINE__)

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

    const QList<smsdp::SecretSpan> spans = smsdp::secretSpansOf(cs);
    for (const smsdp::SecretSpan& span : spans)
        check(span.begin >= 0 && span.begin < span.end && span.end <= cs.size());

    // A secret that starts or ends with a star may be rebuilt by the mask
    // next to it ("a***" in "aa***"); nothing can tell that from the mask.
    // Any other secret must be gone from where it stood.
    const auto maskable = [](const QString& s) { return !s.startsWith(u'*') && !s.endsWith(u'*'); };

    // A secret's characters may also stand in the string where they are no
    // secret (a password ":[" and a query item holding "::[@"); scrubbed, the
    // string may read them as one there, and nothing can tell the two apart.
    const auto standsPlain = [&](const QString& s) {
        for (qsizetype at = cs.indexOf(s); at >= 0; at = cs.indexOf(s, at + 1))
            if (std::none_of(spans.begin(), spans.end(), [&](const smsdp::SecretSpan& span) {
                    return span.begin <= at && at + s.size() <= span.end;
                }))
                return true;
        return false;
    };
    // Read again as a URL, the same characters may come back encoded.
    const auto alsoPlain = [&](const QString& s) {
        return standsPlain(s) || standsPlain(QUrl::fromPercentEncoding(s.toUtf8()));
    };

    // The connection string quoted whole, alone and as QUrl quotes it: read
    // again, it holds none of its secrets.
    const QString prefix = QStringLiteral("Invalid PostgreSQL address: source was \"");
    for (const QString& text : {cs, prefix + cs + u'"'}) {
        QString again = db.scrub(text);
        if (text != cs) {
            check(again.startsWith(prefix));
            again = again.mid(prefix.size());
            if (again.endsWith(u'"'))
                again.chop(1);
        }
        for (const QString& s : smsdp::secretsOf(again))
            check(!maskable(s) || !secrets.contains(s) || alsoPlain(s));
    }

    // Each secret where drivers write one.
    for (const QString& s : secrets) {
        check(!s.isEmpty());
        if (!maskable(s))
            continue;
        const QString forms[][2] = {
            {QStringLiteral("password="), QStringLiteral(";user=x")},
            {QStringLiteral("x PWD = "), QStringLiteral(" more")},
            {QStringLiteral("see postgresql://gw:"), QStringLiteral("@db/sms")},
            {QStringLiteral("userinfo = \"gw:"), QStringLiteral("\", host")},
        };
        for (const auto& [before, after] : forms)
            check(!db.scrub(before + s + after).contains(before + s));
    }

    // Text in none of these forms is left exactly as it was.
    QString plain = cs;
    for (qsizetype size = -1; size != plain.size();) {
        size = plain.size();
        plain.remove(u'=').remove(QStringLiteral("://")).remove(QStringLiteral("userinfo"));
    }
    if (!plain.contains(cs) || smsdp::secretSpansOf(cs).isEmpty())
        check(db.scrub(plain) == plain);

    checkPattern(cs);
    return 0;
}
