/*
 * Parses Prometheus text exposition output and checks the rules it must keep, for the tests.
 * parsePrometheusText reads line by line: HELP and TYPE comments create or type a family, and each
 * sample line is parsed by parseSample, assigned to a family by familyOf and refused if its series
 * has been seen before. The enter lambda tracks the family being read, so that each family's lines
 * must form one block. After the last line, histograms are checked by checkHistogram and counters
 * for negative or NaN values. The first problem ends parsing with an error; otherwise value and
 * samples search the returned families.
 */
#include "tests/api/PrometheusText.h"

#include <QRegularExpression>
#include <QSet>
#include <cmath>
#include <limits>

namespace smsdp::test {
namespace {

// Anchored patterns, so the whole string must match and not just a part of it.
const QRegularExpression kMetricName(
    QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z_:][a-zA-Z0-9_:]*")));
const QRegularExpression kLabelName(
    QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z_][a-zA-Z0-9_]*")));
// Accepts forms like "1", "1.", ".5" and "-2e-3". The words NaN and Inf are handled separately in
// parseValue.
const QRegularExpression kFloat(QRegularExpression::anchoredPattern(
    QStringLiteral("[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?")));
const QRegularExpression kTimestamp(QRegularExpression::anchoredPattern(QStringLiteral("-?[0-9]+")));
const QStringList kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};

std::optional<double> parseValue(const QString& v) {
    if (v == QLatin1String("NaN"))
        return std::numeric_limits<double>::quiet_NaN();
    if (v == QLatin1String("+Inf") || v == QLatin1String("Inf"))
        return std::numeric_limits<double>::infinity();
    if (v == QLatin1String("-Inf"))
        return -std::numeric_limits<double>::infinity();
    if (!kFloat.match(v).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? std::optional<double>(d) : std::nullopt;
}

// The family a sample belongs to: a histogram's or summary's series carry a suffix.
QString familyOf(const QString& sample, const std::map<QString, PromFamily>& families) {
    // For example, "req_bucket" belongs to family "req" only if "req" was already typed histogram
    // or summary. Otherwise the sample is its own family, so the TYPE line must come before such
    // samples.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        if (!sample.endsWith(QLatin1String(suffix)))
            continue;
        const QString base = sample.chopped(qstrlen(suffix));
        const auto it = families.find(base);
        if (it != families.end() && (it->second.type == "histogram" || it->second.type == "summary"))
            return base;
    }
    return sample;
}

// QMap iterates its labels sorted by name, so the same labels written in a different order give
// the same key. The \x1f separator keeps the name and each label apart.
QString seriesKey(const PromSample& s) {
    QString key = s.name;
    for (auto it = s.labels.begin(); it != s.labels.end(); ++it)
        key += u'\x1f' + it.key() + u'=' + it.value();
    return key;
}

// name{labels} value [timestamp]; why not, in `error`.
std::optional<PromSample> parseSample(const QString& line, QString& error) {
    // i moves left to right through the line: name, optional label block, then value and
    // timestamp.
    PromSample s;
    qsizetype i = 0;
    // The name runs up to '{', a space or a tab.
    while (i < line.size() && line[i] != u'{' && line[i] != u' ' && line[i] != u'\t')
        ++i;
    s.name = line.left(i);
    if (!kMetricName.match(s.name).hasMatch()) {
        error = QStringLiteral("bad metric name \"%1\"").arg(s.name);
        return std::nullopt;
    }
    if (i < line.size() && line[i] == u'{') {
        ++i;
        for (;;) {
            // '}' is accepted at the top of the loop, which allows an empty "{}" and a trailing
            // comma as in {a="1",}.
            if (i < line.size() && line[i] == u'}') {
                ++i;
                break;
            }
            qsizetype start = i;
            while (i < line.size() && line[i] != u'=')
                ++i;
            const QString name = line.mid(start, i - start);
            // i at the end of the line means no '=' was found after the label name.
            if (!kLabelName.match(name).hasMatch() || i >= line.size()) {
                error = QStringLiteral("bad label name \"%1\"").arg(name);
                return std::nullopt;
            }
            ++i;  // '='
            if (i >= line.size() || line[i] != u'"') {
                error = QStringLiteral("label %1: value not quoted").arg(name);
                return std::nullopt;
            }
            ++i;
            QString value;
            bool closed = false;
            while (i < line.size()) {
                const QChar c = line[i++];
                if (c == u'"') {
                    closed = true;
                    break;
                }
                // Only \\, \" and \n are valid escapes; any other escape fails the sample.
                if (c == u'\\') {
                    if (i >= line.size()) {
                        error = QStringLiteral("label %1: escape at the end").arg(name);
                        return std::nullopt;
                    }
                    const QChar e = line[i++];
                    if (e == u'\\' || e == u'"')
                        value += e;
                    else if (e == u'n')
                        value += u'\n';
                    else {
                        error = QStringLiteral("label %1: unknown escape \\%2").arg(name, e);
                        return std::nullopt;
                    }
                } else {
                    value += c;
                }
            }
            if (!closed) {
                error = QStringLiteral("label %1: value not closed").arg(name);
                return std::nullopt;
            }
            // A label name that appears twice in one sample is refused instead of being
            // overwritten.
            if (s.labels.contains(name)) {
                error = QStringLiteral("label %1 twice").arg(name);
                return std::nullopt;
            }
            s.labels.insert(name, value);
            if (i < line.size() && line[i] == u',') {
                ++i;
                continue;
            }
            if (i < line.size() && line[i] == u'}') {
                ++i;
                break;
            }
            error = QStringLiteral("expected , or } after label %1").arg(name);
            return std::nullopt;
        }
    }
    // After the name and labels, the rest of the line splits on runs of blanks into a value and an
    // optional integer timestamp. For example, "x 1 2 3" fails here.
    const QStringList rest =
        line.mid(i).split(QRegularExpression(QStringLiteral("[ \t]+")), Qt::SkipEmptyParts);
    if (rest.isEmpty() || rest.size() > 2) {
        error = QStringLiteral("expected a value and at most a timestamp");
        return std::nullopt;
    }
    const std::optional<double> v = parseValue(rest[0]);
    if (!v) {
        error = QStringLiteral("bad value \"%1\"").arg(rest[0]);
        return std::nullopt;
    }
    if (rest.size() == 2 && !kTimestamp.match(rest[1]).hasMatch()) {
        error = QStringLiteral("bad timestamp \"%1\"").arg(rest[1]);
        return std::nullopt;
    }
    s.value = *v;
    return s;
}

// Returns an empty string when every series of the histogram is sound, or else a description of
// the first problem found.
QString checkHistogram(const PromFamily& f) {
    // Per label set without le: the buckets in order, the sum and the count.
    struct Series {
        std::vector<std::pair<double, double>> buckets;
        std::optional<double> sum, count;
    };
    std::map<QString, Series> series;
    for (const PromSample& s : f.samples) {
        QMap<QString, QString> labels = s.labels;
        const QString le = labels.take(QStringLiteral("le"));
        // The key uses the family name and drops le, so the _bucket, _sum and _count lines with
        // the same other labels gather into one Series.
        PromSample keyOnly{f.name, labels, 0};
        Series& x = series[seriesKey(keyOnly)];
        if (s.name == f.name + "_bucket") {
            const std::optional<double> bound = parseValue(le);
            if (!bound)
                return QStringLiteral("%1: bucket without a numeric le").arg(f.name);
            x.buckets.push_back({*bound, s.value});
        } else if (s.name == f.name + "_sum") {
            x.sum = s.value;
        } else if (s.name == f.name + "_count") {
            x.count = s.value;
        } else {
            return QStringLiteral("%1: sample %2 is no series of a histogram").arg(f.name, s.name);
        }
    }
    for (const auto& [key, x] : series) {
        // The last bucket must have an infinite bound, the "+Inf" bucket.
        if (x.buckets.empty() || !std::isinf(x.buckets.back().first))
            return QStringLiteral("%1: no +Inf bucket (last)").arg(f.name);
        // Bounds must rise strictly and counts must never fall, both in line order. For example,
        // le 0.1 with count 2 then le +Inf with count 5 is valid.
        for (std::size_t i = 1; i < x.buckets.size(); ++i)
            if (x.buckets[i].first <= x.buckets[i - 1].first || x.buckets[i].second < x.buckets[i - 1].second)
                return QStringLiteral("%1: buckets not in order or not cumulative").arg(f.name);
        if (!x.sum || !x.count)
            return QStringLiteral("%1: no _sum or _count").arg(f.name);
        // _count must equal the count of the last bucket: 5 in the example above.
        if (*x.count != x.buckets.back().second)
            return QStringLiteral("%1: _count differs from the +Inf bucket").arg(f.name);
    }
    return {};
}

}  // namespace

// Returns the value of the first sample whose name and full label map both match, le included,
// searching families in name order.
std::optional<double> PromText::value(const QString& name, const QMap<QString, QString>& labels) const {
    for (const auto& [n, f] : families)
        for (const PromSample& s : f.samples)
            if (s.name == name && s.labels == labels)
                return s.value;
    return std::nullopt;
}

// Collects every sample with exactly this name, for example every "_bucket" line of a histogram.
std::vector<PromSample> PromText::samples(const QString& name) const {
    std::vector<PromSample> out;
    for (const auto& [n, f] : families)
        for (const PromSample& s : f.samples)
            if (s.name == name)
                out.push_back(s);
    return out;
}

// Returns either an error or the parsed text, never both. An empty body parses to no families.
PromParse parsePrometheusText(const QByteArray& body) {
    PromParse result;
    PromText text;
    // seenSeries stops repeated series, closedFamilies stops a family from coming back after
    // another one, and helped stops a second HELP.
    QSet<QString> seenSeries, closedFamilies, helped;
    QString current;  // the family whose lines are being read
    const QStringList lines = QString::fromUtf8(body).split(u'\n');
    // The text must end with a line feed, so split leaves a last empty element, which the loop
    // skips.
    if (!body.isEmpty() && !body.endsWith('\n')) {
        result.error = QStringLiteral("the text does not end with a line feed");
        return result;
    }
    // Moving to a new family closes the previous one. Reading family a, then b, then a again fails
    // on the second a.
    auto enter = [&](const QString& family) -> QString {
        if (family == current)
            return {};
        if (closedFamilies.contains(family))
            return QStringLiteral("the lines of %1 are not all together").arg(family);
        if (!current.isEmpty())
            closedFamilies.insert(current);
        current = family;
        return {};
    };
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QString& line = lines[n];
        // Reports the first problem with its line number counted from 1, and returns at once.
        auto fail = [&](const QString& why) {
            result.error = QStringLiteral("line %1: %2: %3").arg(n + 1).arg(why, line);
            return result;
        };
        if (line.trimmed().isEmpty())
            continue;
        // HELP and TYPE lines also switch the current family. Any other line starting with '#' is
        // a plain comment and is skipped.
        if (line.startsWith(u'#')) {
            const QStringList parts = line.split(u' ', Qt::SkipEmptyParts);
            if (parts.size() >= 3 && (parts[1] == "HELP" || parts[1] == "TYPE")) {
                const QString& name = parts[2];
                if (!kMetricName.match(name).hasMatch())
                    return fail(QStringLiteral("bad metric name"));
                if (const QString why = enter(name); !why.isEmpty())
                    return fail(why);
                PromFamily& f = text.families[name];
                f.name = name;
                if (parts[1] == "TYPE") {
                    // TYPE must be exactly four words, name plus a known type, and must come
                    // before any sample of its family.
                    if (parts.size() != 4 || !kTypes.contains(parts[3]))
                        return fail(QStringLiteral("bad TYPE"));
                    if (!f.type.isEmpty())
                        return fail(QStringLiteral("a second TYPE"));
                    if (!f.samples.empty())
                        return fail(QStringLiteral("TYPE after samples"));
                    f.type = parts[3];
                } else {
                    if (helped.contains(name))
                        return fail(QStringLiteral("a second HELP"));
                    helped.insert(name);
                    // The help text is everything from the fourth space-separated field on.
                    f.help = line.section(u' ', 3);
                }
            }
            continue;  // a comment
        }
        QString why;
        std::optional<PromSample> s = parseSample(line, why);
        if (!s)
            return fail(why);
        const QString family = familyOf(s->name, text.families);
        if (const QString w = enter(family); !w.isEmpty())
            return fail(w);
        // The key holds the full sample name and all its labels including le, so every bucket of a
        // histogram is a separate series.
        const QString key = seriesKey(*s);
        if (seenSeries.contains(key))
            return fail(QStringLiteral("the same series twice"));
        seenSeries.insert(key);
        PromFamily& f = text.families[family];
        f.name = family;
        // A family with samples but no TYPE line becomes untyped.
        if (f.type.isEmpty())
            f.type = QStringLiteral("untyped");
        // An le label is allowed only in histograms and untyped families.
        if (f.type != "histogram" && s->labels.contains(QStringLiteral("le")) && f.type != "untyped")
            return fail(QStringLiteral("le label outside a histogram"));
        f.samples.push_back(std::move(*s));
    }
    for (const auto& [name, f] : text.families) {
        if (f.type == "histogram")
            if (const QString why = checkHistogram(f); !why.isEmpty()) {
                result.error = why;
                return result;
            }
        // NaN counter values are refused along with negative ones, under the same message.
        if (f.type == "counter")
            for (const PromSample& s : f.samples)
                if (s.value < 0 || std::isnan(s.value)) {
                    result.error = QStringLiteral("%1: a counter below 0").arg(name);
                    return result;
                }
    }
    result.text = std::move(text);
    return result;
}

}  // namespace smsdp::test
