// Reading ONVIF and WS-Discovery replies (internal to onvif.cpp and discovery.cpp): a bounded,
// DTD-free parse and look-ups by local name (the part after any namespace prefix).
#pragma once

#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace zederez::media::onvif_xml {

// Deepest element nesting accepted; real answers stay far below it.
inline constexpr int kMaxDepth = 64;
// Largest reply parsed.
inline constexpr size_t kMaxBytes = 2u << 20;

// The parsed document, or null when the bytes are too long, malformed, carry a DOCTYPE (which
// entity definitions need) or nest deeper than kMaxDepth.
std::unique_ptr<pugi::xml_document> parse(std::string_view bytes);

// A reply read as far as it is well formed: after an XML error, the elements read before it.
// `doc` is null under the same refusals as parse (too long, a DOCTYPE, too deep) or when not
// even the first element was read.
struct Prefix {
  std::unique_ptr<pugi::xml_document> doc;
  bool complete = false;  // no XML error at all
};
Prefix parsePrefix(std::string_view bytes);
// Whether `node`'s end tag was read: always in a complete reply; before an error, when something
// after it was read.
bool closed(const Prefix& prefix, const pugi::xml_node& node);
// Whether `node`'s start tag (with its attributes) was read in full.
bool started(const Prefix& prefix, const pugi::xml_node& node);

// The name without its namespace prefix.
std::string_view localName(const char* qualified);
bool named(const pugi::xml_node& node, std::string_view local);

// The character data directly inside `node`, white space around it trimmed.
std::string text(const pugi::xml_node& node);

// Visits every element below `root` in document order until `fn` returns false. Iterative, so
// the depth of the tree never reaches the call stack.
void forEachElement(const pugi::xml_node& root, const std::function<bool(pugi::xml_node)>& fn);
// The first element with this local name below `root` (null when none).
pugi::xml_node first(const pugi::xml_node& root, std::string_view local);
// The first direct child element with this local name (null when none).
pugi::xml_node child(const pugi::xml_node& node, std::string_view local);
// The value of the attribute with this local name ("" when missing).
std::string attribute(const pugi::xml_node& node, std::string_view local);

}  // namespace zederez::media::onvif_xml
