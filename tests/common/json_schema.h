/*
 * Walks a schema and a value side by side, keyword by keyword, and adds a message for each failure
 * instead of stopping at the first. Walk calls itself for fields and array items, and extends the
 * place on the way down. Resolved replaces a $ref by its target before any keyword is read.
 * CheckOneOf walks each branch with a list of its own, so that a branch that fails does not count
 * against a value that fits another. Checking leaves the loaded schema as it was.
 */
#pragma once
// A JSON Schema checker for the part of JSON Schema (draft 2020-12) that the station's event
// schema uses, so that tests check every line the station prints without a library beside Qt:
// type, required, properties, additionalProperties, enum, const, oneOf, items, pattern,
// minimum, maximum and local $ref ("#/$defs/NAME"). A keyword beyond these is a problem of
// its own, never passed over in silence. A oneOf whose branches name an "event" const is
// narrowed to the branches of the instance's event first, so that a broken event is told by
// what is wrong with it rather than by every other event it is not.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace kestrane::test {

// Made through Load. An object made directly has an empty root, and an empty schema has no keyword
// that a value could fail.
class JsonSchema {
public:
    // The schema in the file at path; Error() says what kept it from loading.
    static JsonSchema Load(const QString &path) {
        JsonSchema schema;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            schema.error_ = QStringLiteral("cannot read %1").arg(path);
            return schema;
        }
        QJsonParseError parse{};
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse);
        if (parse.error != QJsonParseError::NoError || !document.isObject())
            schema.error_ =
                QStringLiteral("%1 is not a JSON object: %2").arg(path, parse.errorString());
        // The root is an empty object when parsing failed; Check then reports error_ and does not
        // use it.
        schema.root_ = document.object();
        return schema;
    }

    // Empty after a successful load.
    const QString &Error() const { return error_; }

    // What is wrong with value, one line per problem, each with its place ("/time: ...");
    // empty when value follows the schema.
    QStringList Check(const QJsonValue &value) const {
        // A schema that did not load is itself the problem reported; walking its empty root would
        // let every value pass.
        if (!error_.isEmpty())
            return {error_};
        QStringList problems;
        Walk(root_, value, QString(), problems);
        return problems;
    }

private:
    // The keywords that only describe.
    static bool Annotation(const QString &keyword) {
        // "$defs" belongs here because its entries apply only where a $ref points to them.
        static const QSet<QString> words{"$schema", "$id", "$defs", "title", "description"};
        return words.contains(keyword);
    }

    // Follows a $ref whose target is again a $ref, so such a chain has to end in a schema without
    // one. An unknown target adds one problem and yields an empty schema, which adds no more.
    QJsonObject Resolved(const QJsonObject &schema, QStringList &problems) const {
        const QString ref = schema.value("$ref").toString();
        if (ref.isEmpty())
            return schema;
        // For "#/$defs/time" the part after the prefix, "time", is the name looked up in the
        // root's $defs, however deep the reference stands.
        const QString prefix = QStringLiteral("#/$defs/");
        const QJsonValue target = root_.value("$defs").toObject().value(ref.mid(prefix.size()));
        if (!ref.startsWith(prefix) || !target.isObject()) {
            problems << QStringLiteral("schema: unknown $ref %1").arg(ref);
            return {};
        }
        // Keywords beside the $ref apply too (draft 2020-12); those of ours only describe.
        return Resolved(target.toObject(), problems);
    }

    static bool HasType(const QJsonValue &value, const QString &type) {
        // Goes by the value and not by how it was written: 3.0 is an integer, 3.5 is not.
        if (type == QLatin1String("integer"))
            return value.isDouble() && std::floor(value.toDouble()) == value.toDouble();
        if (type == QLatin1String("number"))
            return value.isDouble();
        if (type == QLatin1String("string"))
            return value.isString();
        if (type == QLatin1String("boolean"))
            return value.isBool();
        if (type == QLatin1String("object"))
            return value.isObject();
        if (type == QLatin1String("array"))
            return value.isArray();
        // A type name not known here matches no value, so it comes out as a type problem.
        return type == QLatin1String("null") && value.isNull();
    }

    static QString Shown(const QJsonValue &value) {
        if (value.isString())
            return QLatin1Char('"') + value.toString() + QLatin1Char('"');
        // QJsonDocument holds only an array or an object, so the value is wrapped in an array and
        // the brackets are cut off again: [3.5] becomes 3.5.
        QJsonArray wrapped{value};
        const QByteArray text = QJsonDocument(wrapped).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(text.mid(1, text.size() - 2));
    }

    void Walk(const QJsonObject &given, const QJsonValue &value, const QString &at,
              QStringList &problems) const {
        const QJsonObject schema = Resolved(given, problems);
        // The root is shown as "/", but at itself stays empty there, so that a field's place
        // becomes "/time" and not "//time".
        const QString place = at.isEmpty() ? QStringLiteral("/") : at;
        for (auto it = schema.begin(); it != schema.end(); ++it) {
            const QString keyword = it.key();
            const QJsonValue rule = it.value();
            if (Annotation(keyword) || keyword == QLatin1String("$ref"))
                continue;
            if (keyword == QLatin1String("type")) {
                // The type may be one name or a list of names; a list is met when one of them
                // fits.
                const QJsonArray types =
                    rule.isArray() ? rule.toArray() : QJsonArray{rule.toString()};
                const bool any = std::any_of(types.begin(), types.end(), [&](const auto &type) {
                    return HasType(value, type.toString());
                });
                if (!any)
                    problems << QStringLiteral("%1: %2 is not of type %3")
                                    .arg(place, Shown(value), Shown(rule));
            } else if (keyword == QLatin1String("const")) {
                if (value != rule)
                    problems
                        << QStringLiteral("%1: %2 is not %3").arg(place, Shown(value), Shown(rule));
            } else if (keyword == QLatin1String("enum")) {
                if (!rule.toArray().contains(value))
                    problems << QStringLiteral("%1: %2 is none of %3")
                                    .arg(place, Shown(value), Shown(rule));
            } else if (keyword == QLatin1String("pattern")) {
                // The match may lie anywhere in the string, unless the pattern anchors itself with
                // ^ and $.
                const QRegularExpression pattern(rule.toString());
                // A value that is no string passes, as one that is no number passes minimum and
                // maximum; a wrong kind of value is for the type keyword to report.
                if (value.isString() && !pattern.match(value.toString()).hasMatch())
                    problems << QStringLiteral("%1: %2 does not match %3")
                                    .arg(place, Shown(value), rule.toString());
            } else if (keyword == QLatin1String("minimum")) {
                // The bounds belong to the range: with a minimum of 0, the value 0 passes and -1
                // does not.
                if (value.isDouble() && value.toDouble() < rule.toDouble())
                    problems << QStringLiteral("%1: %2 is below %3")
                                    .arg(place, Shown(value), Shown(rule));
            } else if (keyword == QLatin1String("maximum")) {
                if (value.isDouble() && value.toDouble() > rule.toDouble())
                    problems << QStringLiteral("%1: %2 is above %3")
                                    .arg(place, Shown(value), Shown(rule));
            } else if (keyword == QLatin1String("required")) {
                // Asks only for presence, so a field whose value is null is not missing.
                for (const QJsonValue &name : rule.toArray())
                    if (value.isObject() && !value.toObject().contains(name.toString()))
                        problems << QStringLiteral("%1: %2 is missing").arg(place, name.toString());
            } else if (keyword == QLatin1String("properties")) {
                const QJsonObject properties = rule.toObject();
                // A value that is no object gives an empty one here, so the loop has nothing to
                // check. Listed fields that the value lacks are left to required.
                const QJsonObject object = value.toObject();
                for (auto field = object.begin(); field != object.end(); ++field)
                    if (properties.contains(field.key()))
                        Walk(properties.value(field.key()).toObject(), field.value(),
                             at + QLatin1Char('/') + field.key(), problems);
            } else if (keyword == QLatin1String("additionalProperties")) {
                // Needs the whole schema, because the fields that count as additional are those
                // not named in the properties beside this keyword.
                CheckAdditional(schema, rule, value, at, problems);
            } else if (keyword == QLatin1String("items")) {
                const QJsonArray items = value.toArray();
                for (qsizetype i = 0; i < items.size(); ++i)
                    Walk(rule.toObject(), items.at(i), at + QStringLiteral("/%1").arg(i), problems);
            } else if (keyword == QLatin1String("oneOf")) {
                CheckOneOf(rule.toArray(), value, at, problems);
            } else {
                problems << QStringLiteral("schema: keyword %1 is not supported").arg(keyword);
            }
        }
    }

    // An object as the rule is a schema for each additional field, false refuses them, and true
    // lets them through. Only the properties of this same schema object are looked at, not those
    // inside its oneOf branches.
    void CheckAdditional(const QJsonObject &schema, const QJsonValue &rule, const QJsonValue &value,
                         const QString &at, QStringList &problems) const {
        const QJsonObject properties = schema.value("properties").toObject();
        const QJsonObject object = value.toObject();
        for (auto field = object.begin(); field != object.end(); ++field) {
            if (properties.contains(field.key()))
                continue;
            const QString place = at + QLatin1Char('/') + field.key();
            if (rule.isObject())
                Walk(rule.toObject(), field.value(), place, problems);
            else if (rule == QJsonValue(false))
                problems << QStringLiteral("%1: no such field").arg(place);
        }
    }

    // The event a branch is for (its properties' "event" const), or empty.
    QString EventOf(const QJsonValue &branch) const {
        // An unknown $ref is not lost by this: the branch then names no event, stays a candidate,
        // and Walk reports the reference when it tries the branch.
        QStringList ignored;
        return Resolved(branch.toObject(), ignored)
            .value("properties")
            .toObject()
            .value("event")
            .toObject()
            .value("const")
            .toString();
    }

    void CheckOneOf(const QJsonArray &branches, const QJsonValue &value, const QString &at,
                    QStringList &problems) const {
        const QString event = value.toObject().value("event").toString();
        QJsonArray candidates;
        for (const QJsonValue &branch : branches) {
            const QString named = EventOf(branch);
            // A branch is dropped only when both sides name an event and the names differ. For a
            // value with the event "stop", a "start" branch goes, while a "stop" branch and one
            // without an event stay.
            if (event.isEmpty() || named.isEmpty() || named == event)
                candidates.append(branch);
        }
        if (candidates.isEmpty()) {
            problems << QStringLiteral("%1: no such event \"%2\"")
                            .arg(at.isEmpty() ? QStringLiteral("/event") : at, event);
            return;
        }
        QStringList failures;
        int matched = 0;
        for (const QJsonValue &branch : candidates) {
            // Each branch gets its own list: an empty one means that the branch fits, and the
            // others are kept in case none does.
            QStringList own;
            Walk(branch.toObject(), value, at, own);
            matched += own.isEmpty() ? 1 : 0;
            failures << own;
        }
        if (matched == 1)
            return;
        // oneOf asks for exactly one fitting branch, so two that fit are a problem as well.
        if (matched > 1) {
            problems << QStringLiteral("%1: fits %2 branches of a oneOf")
                            .arg(at.isEmpty() ? QStringLiteral("/") : at)
                            .arg(matched);
            return;
        }
        // Nothing fitted, so the problems of all the candidates are passed on; when the event left
        // a single branch, these are just that branch's.
        problems << failures;
    }

    // Both the schema that Check starts from and the place where every $ref is looked up.
    QJsonObject root_;
    QString error_;
};

} // namespace kestrane::test
