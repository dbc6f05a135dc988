#pragma once
// Relationships of a package part (the _rels/*.rels parts of Open Packaging Conventions).

#include <pugixml.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

struct Relationship {
    std::string id;
    std::string type;   // full type URI, Transitional or Strict
    std::string target; // part name in the package, without leading '/'; as written if external
    bool external = false;
};

// "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels"; "" (the package) -> "_rels/.rels".
std::string RelationshipsPartOf(std::string_view partName);

// The part a relative or absolute target of sourcePart points at: "worksheets/sheet1.xml"
// from "xl/workbook.xml" is "xl/worksheets/sheet1.xml"; "/xl/x.xml" is "xl/x.xml"; ".."
// and "." segments are resolved and %-escapes decoded.
std::string ResolveTarget(std::string_view sourcePart, std::string_view target);

// The relationships in a parsed .rels document of sourcePart.
std::vector<Relationship> ParseRelationships(const pugi::xml_document &rels,
                                             std::string_view sourcePart);

// True when type is the relationship type named by its last segment ("worksheet",
// "officeDocument"), in either the Transitional or the Strict vocabulary.
bool IsRelationshipType(std::string_view type, std::string_view lastSegment);

} // namespace kestrane
