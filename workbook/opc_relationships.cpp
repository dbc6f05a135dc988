/*
 * Finds and reads the relationships of package parts: it derives the name of the part that lists
 * them, turns each internal target into a full part name and leaves external ones as written.
 * Resolved names have no leading slash, whichever form the target had.
 */
#include "workbook/opc_relationships.h"

#include "device/wire/hex_text.h"
#include "workbook/xml_util.h"

namespace kestrane {

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels"; an empty name gives "_rels/.rels", the
// list of the package itself.
std::string RelationshipsPartOf(std::string_view partName) {
    const size_t slash = partName.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : partName.substr(0, slash + 1);
    const std::string_view file =
        slash == std::string_view::npos ? partName : partName.substr(slash + 1);
    return std::string(folder) + "_rels/" + std::string(file) + ".rels";
}

namespace {

// Decodes once, so "%2541" becomes "%41" and no more. A '%' without two hex digits after it is
// kept as it is.
std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
            HexDigitValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// A target with a leading '/' counts from the package root, any other from the folder of
// sourcePart: "../drawings/d.xml" in "xl/worksheets/s.xml" gives "xl/drawings/d.xml". A ".." at
// the root is dropped.
std::string ResolveTarget(std::string_view sourcePart, std::string_view target) {
    std::string path;
    if (!target.empty() && target[0] == '/') {
        path = std::string(target.substr(1));
    } else {
        const size_t slash = sourcePart.rfind('/');
        if (slash != std::string_view::npos)
            path = std::string(sourcePart.substr(0, slash + 1));
        path += target;
    }
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty())
                segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string resolved;
    for (const std::string &segment : segments) {
        if (!resolved.empty())
            resolved += '/';
        resolved += segment;
    }
    // Decoding comes last, so an escaped slash (%2F) does not split a segment.
    return PercentDecoded(resolved);
}

std::vector<Relationship> ParseRelationships(const pugi::xml_document &rels,
                                             std::string_view sourcePart) {
    std::vector<Relationship> list;
    ForEachChild(rels.document_element(), "Relationship", [&](pugi::xml_node node) {
        Relationship rel;
        rel.id = node.attribute("Id").value();
        rel.type = node.attribute("Type").value();
        rel.external = std::string_view(node.attribute("TargetMode").value()) == "External";
        const std::string_view target = node.attribute("Target").value();
        // An external target is no part name, so resolving it would garble it, for instance by
        // dropping the empty segment in "//". A missing TargetMode reads as empty and therefore
        // counts as internal.
        rel.target = rel.external ? std::string(target) : ResolveTarget(sourcePart, target);
        list.push_back(std::move(rel));
    });
    return list;
}

// Compares only what follows the last slash, so types with different namespace prefixes match
// alike. The comparison is case-sensitive, and a type without a slash never matches.
bool IsRelationshipType(std::string_view type, std::string_view lastSegment) {
    const size_t slash = type.rfind('/');
    return slash != std::string_view::npos && type.substr(slash + 1) == lastSegment;
}

} // namespace kestrane
