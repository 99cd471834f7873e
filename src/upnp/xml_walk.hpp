#pragma once
// One walk over a peer's XML (descriptions, SCPDs, SOAP faults): elements and
// text in document order, without recursion, so that a hostile nesting depth
// cannot exhaust the stack. DOCTYPEs are skipped and never expanded; only the
// predefined entities and character references are decoded. A malformed
// document is walked as far as the parser read it (renderers truncate long
// bodies). Names are given as written, prefix included.
#include <string_view>

namespace velmora::upnp {

class XmlVisitor {
  public:
    virtual ~XmlVisitor() = default;
    // Each returns false to end the walk there.
    virtual bool start(std::string_view name) = 0;
    virtual bool end(std::string_view name) = 0;
    // Character data; `cdata` marks a CDATA section.
    virtual bool text(std::string_view text, bool cdata) = 0;
};

enum class XmlEncoding { Utf8, Detect };

void walk_xml(std::string_view xml, XmlVisitor& visitor, XmlEncoding encoding = XmlEncoding::Utf8);

// The name without its namespace prefix.
std::string_view xml_local_name(std::string_view name) noexcept;

}  // namespace velmora::upnp
