/*
 * Parses the text into a pugixml tree, then replays it to the visitor from an explicit stack on
 * which an element appears twice, once to open and once to close.
 */
#include "upnp/xml_walk.hpp"

#include <pugixml.hpp>

#include <vector>

namespace velmora::upnp {

std::string_view xml_local_name(std::string_view name) noexcept {
    auto p = name.rfind(':');
    return p == std::string_view::npos ? name : name.substr(p + 1);
}

void walk_xml(std::string_view xml, XmlVisitor& visitor, XmlEncoding encoding) {
    // Names and texts given to the visitor point into this document, so a visitor copies what it
    // keeps beyond the walk.
    pugi::xml_document doc;
    (void)doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype,
                          encoding == XmlEncoding::Utf8 ? pugi::encoding_utf8 : pugi::encoding_auto);
    struct Frame {
        pugi::xml_node node;
        bool entered;
    };
    std::vector<Frame> stack;
    // Pushed last to first, so the first sibling is popped first.
    for (auto c = doc.last_child(); c; c = c.previous_sibling()) stack.push_back({c, false});
    while (!stack.empty()) {
        Frame f = stack.back();
        stack.pop_back();
        const auto type = f.node.type();
        if (type == pugi::node_pcdata || type == pugi::node_cdata) {
            if (!visitor.text(f.node.value(), type == pugi::node_cdata)) return;
            continue;
        }
        if (type != pugi::node_element) continue;
        if (f.entered) {
            if (!visitor.end(f.node.name())) return;
            continue;
        }
        if (!visitor.start(f.node.name())) return;
        // Goes under its children, so `<a>x<b/></a>` gives start a, text x, start b, end b, end a.
        stack.push_back({f.node, true});
        for (auto c = f.node.last_child(); c; c = c.previous_sibling()) stack.push_back({c, false});
    }
}

}  // namespace velmora::upnp
