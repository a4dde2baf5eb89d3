// The writing of one metric family of the Prometheus text format (HELP and
// TYPE lines, then its samples), shared by the parts of /metrics.
#pragma once

#include "api/Metrics.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace smsdp::api {

using Labels = QList<QPair<QString, QString>>;

// One metric family: its HELP and TYPE lines, then its samples.
class Family {
public:
    Family(QString& out, const QString& name, const QString& type, const QString& help)
        : out_(out), name_(name) {
        out_ += QStringLiteral("# HELP %1 %2\n").arg(name, escapeHelp(help));
        out_ += QStringLiteral("# TYPE %1 %2\n").arg(name, type);
    }
    // A sample of the family, or of one of its series ("_bucket", "_sum").
    void sample(const Labels& labels, double value, const QString& suffix = {}) {
        out_ += name_ + suffix;
        if (!labels.isEmpty()) {
            QStringList parts;
            for (const auto& [k, v] : labels)
                parts << QStringLiteral("%1=\"%2\"").arg(k, escapeLabelValue(v));
            out_ += u'{' + parts.join(u',') + u'}';
        }
        out_ += u' ' + number(value) + u'\n';
    }
    void sample(double value) { sample({}, value); }

    static QString number(double v) {
        if (v == static_cast<double>(static_cast<qint64>(v)) && v < 9e15 && v > -9e15)
            return QString::number(static_cast<qint64>(v));
        return QString::number(v, 'g', 15);
    }

private:
    static QString escapeHelp(QString text) {
        text.replace(u'\\', QStringLiteral("\\\\"));
        text.replace(u'\n', QStringLiteral("\\n"));
        return text;
    }
    QString& out_;
    QString name_;
};

}  // namespace smsdp::api
