// A checker of JSON values against the schemas of an OpenAPI 3.1 document,
// for the keywords that document uses: $ref (within the document), type
// (one or a list, "integer" a whole number), enum, oneOf (exactly one),
// properties, required, additionalProperties false, items, minItems,
// maxItems, minLength, maxLength (in code points), minimum, maximum, format
// date-time (RFC 3339 with its offset). Strict besides: an object may hold
// no member its schema does not name, so that every field the server
// answers is written down.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace smsdp::test {

// What in `value` breaks `schema` ("$.messages[0].state: not one of ..."); empty when nothing.
QStringList checkSchema(const QJsonValue& value, const QJsonValue& schema, const QJsonObject& document,
                        const QString& path = QStringLiteral("$"));

// The object a "$ref" ("#/components/schemas/Message") names; empty when none.
QJsonObject resolveRef(const QString& ref, const QJsonObject& document);

}  // namespace smsdp::test
