#include "media/onvif_xml.h"

#include <cstring>

namespace zederez::media::onvif_xml {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Depth of the element tree, walked without recursion; stops counting past the limit.
bool withinDepth(const pugi::xml_document& doc) {
  int depth = 0;
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (n.first_child()) {
      if (++depth > kMaxDepth) return false;
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      --depth;
      if (n == doc) return true;
    }
    if (n) n = n.next_sibling();
  }
  return true;
}

}  // namespace

Prefix parsePrefix(std::string_view bytes) {
  Prefix out;
  if (bytes.size() > kMaxBytes) return out;
  auto doc = std::make_unique<pugi::xml_document>();
  // parse_doctype keeps a DOCTYPE as a node so it can be refused; pugixml never expands
  // entities a DTD defines, and a reply with a DTD is not one we want to read at all.
  unsigned flags = pugi::parse_default | pugi::parse_doctype;
  pugi::xml_parse_result r =
      doc->load_buffer(bytes.data(), bytes.size(), flags, pugi::encoding_utf8);
  // After an error pugixml keeps the tree it had built up to that point.
  for (pugi::xml_node n = doc->first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) return out;
  }
  if (!doc->document_element()) return out;
  if (!withinDepth(*doc)) return out;
  out.doc = std::move(doc);
  out.complete = static_cast<bool>(r);
  return out;
}

bool closed(const Prefix& prefix, const pugi::xml_node& node) {
  if (prefix.complete) return true;
  // Nodes are only added as they are read: one that follows this element (or an element that
  // holds it) means its end tag came before the error.
  for (pugi::xml_node n = node; n && n.type() != pugi::node_document; n = n.parent()) {
    if (n.next_sibling()) return true;
  }
  return false;
}

bool started(const Prefix& prefix, const pugi::xml_node& node) {
  return closed(prefix, node) || node.first_child();
}

std::unique_ptr<pugi::xml_document> parse(std::string_view bytes) {
  Prefix p = parsePrefix(bytes);
  if (!p.complete) return nullptr;
  return std::move(p.doc);
}

std::string_view localName(const char* qualified) {
  std::string_view s(qualified ? qualified : "");
  size_t colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

bool named(const pugi::xml_node& node, std::string_view local) {
  return node.type() == pugi::node_element && localName(node.name()) == local;
}

std::string text(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  size_t b = 0, e = out.size();
  while (b < e && space(out[b])) ++b;
  while (e > b && space(out[e - 1])) --e;
  return out.substr(b, e - b);
}

void forEachElement(const pugi::xml_node& root, const std::function<bool(pugi::xml_node)>& fn) {
  pugi::xml_node n = root.first_child();
  while (n) {
    if (n.type() == pugi::node_element && !fn(n)) return;
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != root && !n.next_sibling()) n = n.parent();
    if (!n || n == root) return;
    n = n.next_sibling();
  }
}

pugi::xml_node first(const pugi::xml_node& root, std::string_view local) {
  pugi::xml_node found;
  forEachElement(root, [&](pugi::xml_node n) {
    if (!named(n, local)) return true;
    found = n;
    return false;
  });
  return found;
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (named(c, local)) return c;
  }
  return {};
}

std::string attribute(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (localName(a.name()) == local) return a.value();
  }
  return "";
}

}  // namespace zederez::media::onvif_xml
