#pragma once
// pugixml helpers for Office Open XML parts, whatever prefix a producer chose for its
// namespaces ("x:row", "row") and whichever of the Transitional or Strict namespaces it uses.

#include <pugixml.hpp>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kestrane {

namespace ns {
inline constexpr std::string_view SpreadsheetMl =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view SpreadsheetMlStrict =
    "http://purl.oclc.org/ooxml/spreadsheetml/main";
inline constexpr std::string_view Relationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view RelationshipsStrict =
    "http://purl.oclc.org/ooxml/officeDocument/relationships";
} // namespace ns

// "x:row" -> "row"; "row" -> "row".
std::string_view LocalName(const char *qualifiedName);
inline std::string_view LocalName(pugi::xml_node node) {
    return LocalName(node.name());
}
inline std::string_view LocalName(pugi::xml_attribute attr) {
    return LocalName(attr.name());
}
// "x:row" -> "x:"; "row" -> "".
std::string_view NamePrefix(const char *qualifiedName);

// First child element with that local name, or an empty node.
pugi::xml_node ChildByLocalName(pugi::xml_node parent, std::string_view local);

// Calls fn(child) for every child element with that local name, in document order.
template <class Fn> void ForEachChild(pugi::xml_node parent, std::string_view local, Fn fn) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && LocalName(child) == local)
            fn(child);
    }
}

// Removes node and everything below it from its parent. pugixml frees a subtree with one
// call per level of nesting; this takes it apart from the leaves up, so that a subtree
// nested deeper than the stack allows is removed all the same.
void RemoveNode(pugi::xml_node node);

// Namespace URI of an element, following xmlns declarations up to the root; "" if unbound.
std::string_view NamespaceOf(pugi::xml_node element);
// True when the element is in the SpreadsheetML main namespace (Transitional or Strict).
bool IsSpreadsheetMl(pugi::xml_node element);

// Attribute with that local name whose prefix is bound to one of the namespaces, e.g. the
// relationship id of <sheet r:id="..."> also when written ns:id; empty when there is none.
pugi::xml_attribute AttributeInNamespace(pugi::xml_node element, std::string_view local,
                                         std::initializer_list<std::string_view> namespaces);

// Parses the text of a part into doc, keeping whitespace-only text, comments and the
// declaration, so that a part written back holds everything it held. The declaration is
// made to say UTF-8, the encoding SerializePart writes. Throws WorkbookError naming file
// and part when the part is not well-formed XML or has no root element.
void ParsePart(pugi::xml_document &doc, std::string_view text, const std::filesystem::path &file,
               std::string_view partName);

// The document as UTF-8 text, without indentation or any declaration it did not have.
std::string SerializePart(const pugi::xml_document &doc);

} // namespace kestrane
