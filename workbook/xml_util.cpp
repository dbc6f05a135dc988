/*
 * Looks up elements and attributes by local name and namespace, and converts parts between text
 * and pugixml trees. A prefix is resolved by climbing from the element to the nearest xmlns
 * declaration, so lookups do not depend on the prefix a file uses. The string views returned point
 * into the names and values of the tree and are good only while those stay unchanged. ParsePart
 * and SerializePart belong together: the first sets the declared encoding to the one the second
 * writes.
 */
#include "workbook/xml_util.h"

#include "workbook/workbook_error.h"

#include <cstring>

namespace kestrane {

std::string_view LocalName(const char *qualifiedName) {
    const std::string_view name(qualifiedName);
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view NamePrefix(const char *qualifiedName) {
    const std::string_view name(qualifiedName);
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon + 1);
}

// An empty parent has no children and gives an empty node, so calls can be nested without a check
// between them.
pugi::xml_node ChildByLocalName(pugi::xml_node parent, std::string_view local) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && LocalName(child) == local)
            return child;
    }
    return {};
}

// Goes down to the deepest last child, removes it and resumes from its parent. For a holding b and
// c, with d inside c, the order is d, c, b, then a. A node is childless when removed, so pugixml's
// own recursion stays shallow.
void RemoveNode(pugi::xml_node node) {
    pugi::xml_node leaf = node;
    for (;;) {
        while (leaf.last_child())
            leaf = leaf.last_child();
        if (leaf == node)
            break;
        pugi::xml_node parent = leaf.parent();
        parent.remove_child(leaf);
        leaf = parent;
    }
    node.parent().remove_child(node);
}

namespace {

// "x:" is looked up as "xmlns:x" and an empty prefix as "xmlns". The innermost declaration wins,
// and the climb ends at the document node, which is no element.
std::string_view NamespaceOfPrefix(pugi::xml_node node, std::string_view prefixWithColon) {
    std::string declaration = "xmlns";
    if (!prefixWithColon.empty()) {
        declaration += ':';
        declaration.append(prefixWithColon.substr(0, prefixWithColon.size() - 1));
    }
    for (; node && node.type() == pugi::node_element; node = node.parent()) {
        if (const pugi::xml_attribute attr = node.attribute(declaration.c_str()))
            return attr.value();
    }
    return {};
}

} // namespace

std::string_view NamespaceOf(pugi::xml_node element) {
    return NamespaceOfPrefix(element, NamePrefix(element.name()));
}

bool IsSpreadsheetMl(pugi::xml_node element) {
    const std::string_view uri = NamespaceOf(element);
    return uri == ns::SpreadsheetMl || uri == ns::SpreadsheetMlStrict;
}

pugi::xml_attribute AttributeInNamespace(pugi::xml_node element, std::string_view local,
                                         std::initializer_list<std::string_view> namespaces) {
    for (pugi::xml_attribute attr = element.first_attribute(); attr; attr = attr.next_attribute()) {
        // A declaration such as xmlns:id also has the local name "id", hence the test for "xmlns:"
        // below.
        const std::string_view prefix = NamePrefix(attr.name());
        // Unprefixed attributes are in no namespace, whatever the default namespace is.
        if (prefix.empty() || prefix == "xmlns:" || LocalName(attr) != local)
            continue;
        const std::string_view uri = NamespaceOfPrefix(element, prefix);
        for (std::string_view wanted : namespaces) {
            if (uri == wanted)
                return attr;
        }
    }
    return {};
}

void ParsePart(pugi::xml_document &doc, std::string_view text, const std::filesystem::path &file,
               std::string_view partName) {
    constexpr unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata |
                               pugi::parse_declaration | pugi::parse_comments | pugi::parse_pi |
                               pugi::parse_doctype;
    // load_buffer parses a copy, so text need not outlive the call.
    const pugi::xml_parse_result result =
        doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_auto);
    if (!result) {
        throw WorkbookError(file, "the part " + std::string(partName) +
                                      " is damaged (not well-formed XML: " + result.description() +
                                      " at byte " + std::to_string(result.offset) + ")");
    }
    if (!doc.document_element())
        throw WorkbookError(file, "the part " + std::string(partName) + " is empty");
    const pugi::xml_node declaration = doc.first_child();
    if (declaration.type() == pugi::node_declaration) {
        // The tree holds UTF-8 whatever the source was. A part read as UTF-16 and written back
        // with its old declaration would announce the wrong encoding.
        if (pugi::xml_attribute encoding = declaration.attribute("encoding"))
            encoding.set_value("UTF-8");
    }
}

std::string SerializePart(const pugi::xml_document &doc) {
    struct Writer : pugi::xml_writer {
        std::string text;
        void write(const void *data, size_t size) override {
            text.append(static_cast<const char *>(data), size);
        }
    } writer;
    // format_no_declaration stops pugixml from adding a declaration of its own; one that was
    // parsed is a node of the tree and is still written.
    doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    // The move is explicit because a member of a local is not moved on return by itself.
    return std::move(writer.text);
}

} // namespace kestrane
