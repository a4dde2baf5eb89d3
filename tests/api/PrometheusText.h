// A reader of the Prometheus text exposition format (version 0.0.4), as
// strict as its grammar: "# HELP name text" and "# TYPE name type" lines,
// other "#" lines comments, and samples
//   name [ "{" label="value" { "," label="value" } [ "," ] "}" ] value [ timestamp ]
// with names [a-zA-Z_:][a-zA-Z0-9_:]*, label names [a-zA-Z_][a-zA-Z0-9_]*,
// label values escaping only \\, \" and \n, values as Go's ParseFloat reads
// them (NaN, +Inf, -Inf). On top of the grammar, the format's rules: one
// TYPE and one HELP at most per family, before its samples; a family's lines
// all together; no series twice; a histogram's buckets cumulative, with a
// +Inf bucket equal to its _count, and a _sum.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <vector>

namespace smsdp::test {

struct PromSample {
    QString name;  // as written ("x_bucket")
    QMap<QString, QString> labels;
    double value = 0;
};

struct PromFamily {
    QString name;
    QString type;  // "untyped" when no TYPE line came
    QString help;
    std::vector<PromSample> samples;
};

struct PromText {
    std::map<QString, PromFamily> families;
    // The value of the series `name` with exactly `labels`; none when absent.
    std::optional<double> value(const QString& name, const QMap<QString, QString>& labels = {}) const;
    // Every sample of that name.
    std::vector<PromSample> samples(const QString& name) const;
};

// The text read, or the first line that breaks a rule and why ("line 7: ...").
struct PromParse {
    std::optional<PromText> text;
    QString error;
};
PromParse parsePrometheusText(const QByteArray& body);

}  // namespace smsdp::test
