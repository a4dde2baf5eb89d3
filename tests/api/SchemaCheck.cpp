/*
 * Validates a JSON value against a schema by recursive descent, collecting every problem as "path:
 * reason" instead of stopping at the first. checkSchema() first replaces a $ref by its target
 * through resolveRef(). It then handles oneOf, type, enum and the limits for each kind, and
 * recurses into array items and object members with an extended path. hasType() maps schema type
 * names onto Qt's JSON kinds, and shown() renders values compactly for the messages.
 */
#include "tests/api/SchemaCheck.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <cmath>

namespace smsdp::test {
namespace {

// Anchored, so the whole string must match: a date, a literal T, a time, an optional fraction, and
// an offset of Z or ±hh:mm. A lowercase z, or a space in place of T, is rejected.
const QRegularExpression kDateTime(QRegularExpression::anchoredPattern(QStringLiteral(
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})")));

// Qt holds JSON numbers as doubles, so "integer" means a number with no fraction: 3.0 passes and
// 3.5 fails. An unknown type name matches nothing.
bool hasType(const QJsonValue& v, const QString& type) {
    if (type == QLatin1String("null"))
        return v.isNull();
    if (type == QLatin1String("boolean"))
        return v.isBool();
    if (type == QLatin1String("string"))
        return v.isString();
    if (type == QLatin1String("number"))
        return v.isDouble();
    if (type == QLatin1String("integer"))
        return v.isDouble() && v.toDouble() == std::floor(v.toDouble());
    if (type == QLatin1String("array"))
        return v.isArray();
    if (type == QLatin1String("object"))
        return v.isObject();
    return false;
}

// A bare scalar cannot be a QJsonDocument, so the value is wrapped in a one-element array and the
// brackets are cut off; the string ab shows as "ab", quotes included. The result is capped at 80
// characters.
QString shown(const QJsonValue& v) {
    return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1)
        .left(80);
}

}  // namespace

// Only references inside the document are followed. Each segment indexes an object, and a missing
// segment or a non-object on the way yields an empty object, which callers read as no such target.
QJsonObject resolveRef(const QString& ref, const QJsonObject& document) {
    if (!ref.startsWith(QLatin1String("#/")))
        return {};
    QJsonValue at = document;
    for (const QString& part : ref.mid(2).split(u'/'))
        at = at.toObject().value(part);
    return at.toObject();
}

QStringList checkSchema(const QJsonValue& value, const QJsonValue& schemaValue, const QJsonObject& document,
                        const QString& path) {
    QStringList problems;
    QJsonObject schema = schemaValue.toObject();
    // A $ref replaces the whole schema, so keywords written beside it are not checked.
    if (schema.contains(QStringLiteral("$ref"))) {
        const QString ref = schema.value(QStringLiteral("$ref")).toString();
        schema = resolveRef(ref, document);
        if (schema.isEmpty())
            return {QStringLiteral("%1: the document has no %2").arg(path, ref)};
    }
    auto fail = [&](const QString& why) { problems << QStringLiteral("%1: %2").arg(path, why); };

    // oneOf passes only when exactly one alternative yields no problems; two matches, for example,
    // give "2 alternatives of oneOf match ...". The alternatives' own problems are dropped, and no
    // other keyword of this schema is checked.
    if (schema.contains(QStringLiteral("oneOf"))) {
        int matching = 0;
        for (const QJsonValue& alternative : schema.value(QStringLiteral("oneOf")).toArray())
            matching += checkSchema(value, alternative, document, path).isEmpty() ? 1 : 0;
        if (matching != 1)
            fail(QStringLiteral("%1 alternatives of oneOf match %2").arg(matching).arg(shown(value)));
        return problems;
    }
    if (schema.contains(QStringLiteral("type"))) {
        const QJsonValue t = schema.value(QStringLiteral("type"));
        QStringList types;
        if (t.isArray())
            for (const QJsonValue& x : t.toArray())
                types << x.toString();
        else
            types << t.toString();
        bool any = false;
        for (const QString& type : types)
            any = any || hasType(value, type);
        // A type mismatch stops here, so the kind-specific limits below never report on a value of
        // the wrong kind.
        if (!any) {
            fail(QStringLiteral("%1 is not of type %2").arg(shown(value), types.join(u'|')));
            return problems;
        }
    }
    // A null passes every remaining keyword, whether its type allowed it or the schema names no
    // type.
    if (value.isNull())
        return problems;
    if (schema.contains(QStringLiteral("enum")) &&
        !schema.value(QStringLiteral("enum")).toArray().contains(value))
        fail(QStringLiteral("%1 is not one of %2")
                 .arg(shown(value), shown(schema.value(QStringLiteral("enum")))));
    if (value.isString()) {
        // Counted in code points: a character outside the Basic Multilingual Plane counts as one,
        // though it takes two UTF-16 units in a QString.
        const qsizetype n = value.toString().toUcs4().size();
        if (schema.contains(QStringLiteral("minLength")) &&
            n < schema.value(QStringLiteral("minLength")).toInt())
            fail(QStringLiteral("shorter than minLength"));
        if (schema.contains(QStringLiteral("maxLength")) &&
            n > schema.value(QStringLiteral("maxLength")).toInt())
            fail(QStringLiteral("longer than maxLength"));
        // Only the date-time format is checked; any other format value is ignored.
        if (schema.value(QStringLiteral("format")).toString() == QLatin1String("date-time") &&
            !kDateTime.match(value.toString()).hasMatch())
            fail(QStringLiteral("%1 is no RFC 3339 date-time").arg(shown(value)));
    }
    if (value.isDouble()) {
        // The bounds are inclusive: a value equal to minimum or maximum passes.
        if (schema.contains(QStringLiteral("minimum")) &&
            value.toDouble() < schema.value(QStringLiteral("minimum")).toDouble())
            fail(QStringLiteral("below minimum"));
        if (schema.contains(QStringLiteral("maximum")) &&
            value.toDouble() > schema.value(QStringLiteral("maximum")).toDouble())
            fail(QStringLiteral("above maximum"));
    }
    if (value.isArray()) {
        const QJsonArray a = value.toArray();
        if (schema.contains(QStringLiteral("minItems")) &&
            a.size() < schema.value(QStringLiteral("minItems")).toInt())
            fail(QStringLiteral("fewer items than minItems"));
        if (schema.contains(QStringLiteral("maxItems")) &&
            a.size() > schema.value(QStringLiteral("maxItems")).toInt())
            fail(QStringLiteral("more items than maxItems"));
        // One schema applies to every element, and each element's problems carry its index, as in
        // "$.messages[2]".
        if (schema.contains(QStringLiteral("items")))
            for (qsizetype i = 0; i < a.size(); ++i)
                problems += checkSchema(a[i], schema.value(QStringLiteral("items")), document,
                                        QStringLiteral("%1[%2]").arg(path).arg(i));
    }
    // Member checks run only when the schema lists properties. Then every required name must be
    // present, and a member not listed fails without being descended into. An object schema
    // without properties accepts any members.
    if (value.isObject() && schema.contains(QStringLiteral("properties"))) {
        const QJsonObject o = value.toObject();
        const QJsonObject properties = schema.value(QStringLiteral("properties")).toObject();
        for (const QJsonValue& r : schema.value(QStringLiteral("required")).toArray())
            if (!o.contains(r.toString()))
                fail(QStringLiteral("required member %1 is missing").arg(r.toString()));
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (!properties.contains(it.key())) {
                fail(QStringLiteral("member %1 is not in the schema").arg(it.key()));
                continue;
            }
            // Paths extend with a dot: "$" and the member state give "$.state".
            problems += checkSchema(it.value(), properties.value(it.key()), document, path + u'.' + it.key());
        }
    }
    return problems;
}

}  // namespace smsdp::test
