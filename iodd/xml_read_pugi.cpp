// SPDX-License-Identifier: MIT
// The XML reader on Linux: pugixml. It expands only the five predefined
// entities and character references and keeps no document type, so nothing
// outside the file is read. Its tree becomes ours without recursion: a file
// nested deeper than kMaxDepth, or with more than kMaxElements elements, is
// refused. pugixml knows no namespaces: the prefixes are resolved here.
#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "xml_tree.h"

namespace iodd {

namespace {

// Line numbers from byte offsets.
class Lines {
  public:
    // Scanning forward leaves the offsets in ascending order, which the binary search in of()
    // needs. CR LF counts as one line end, by its LF.
    explicit Lines(const std::string& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\n') {
                ends_.push_back(i);
            }
        }
    }
    int of(ptrdiff_t offset) const {
        // pugixml gives a negative offset when it knows none; 0 stands for no line.
        if (offset < 0) {
            return 0;
        }
        const auto after =
            std::lower_bound(ends_.begin(), ends_.end(), static_cast<size_t>(offset));
        return static_cast<int>(after - ends_.begin()) + 1;
    }

  private:
    std::vector<size_t> ends_;
};

// UTF-16 with its byte order mark as UTF-8, other bytes as they are:
// pugixml converts UTF-16 before it parses, and its offsets count in the
// converted text, where the lines are then counted too.
// *encoding is what pugixml is to make of the result.
std::string AsUtf8(const std::string& bytes, pugi::xml_encoding* encoding) {
    // Input shorter than two bytes, even empty, compares unequal to both marks and is passed on as
    // it is.
    const bool little = bytes.compare(0, 2, "\xFF\xFE", 2) == 0;
    if (!little && bytes.compare(0, 2, "\xFE\xFF", 2) != 0) {
        *encoding = pugi::encoding_auto;
        return bytes;
    }
    *encoding = pugi::encoding_utf8;
    // Reads the bytes i and i + 1, so the caller must have checked that both exist.
    const auto unit = [&](size_t i) {
        const auto lo = static_cast<unsigned char>(bytes[little ? i : i + 1]);
        const auto hi = static_cast<unsigned char>(bytes[little ? i + 1 : i]);
        return static_cast<uint32_t>(lo | hi << 8);
    };
    std::string out;
    // Starts behind the byte order mark; an odd byte left at the end is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        uint32_t c = unit(i);
        // The bound on i + 3 must come before unit(i + 2), which would otherwise read past the
        // end.
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
            unit(i + 2) < 0xE000) {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone surrogate
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // The degree sign, 0xB0, becomes the two bytes C2 B0.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

using Scope = std::map<std::string, std::string>;  // prefix ("" the default) -> URI

// Cuts at the first colon: "xml:lang" gives {"xml", "lang"}. A name without one gets the empty
// prefix, the key of the default namespace in a Scope.
std::pair<std::string, std::string> Split(const char* qualified) {
    const std::string name = qualified;
    const size_t colon = name.find(':');
    if (colon == std::string::npos) {
        return {std::string(), name};
    }
    return {name.substr(0, colon), name.substr(colon + 1)};
}

// An element still to be visited, with the place in the tree it is to fill. The scope is its
// parent's until its own declarations are read; the root has depth 1.
struct Pending {
    pugi::xml_node node;
    XmlElement* into;
    std::shared_ptr<const Scope> scope;  // shared until an element declares its own
    int depth;
};

}  // namespace

// Walks the pugixml tree with a stack of its own. After a failure *root may hold part of a tree,
// so it is of use only when the result is true.
bool ParseXml(const std::string& input, XmlElement* root, XmlError* error) {
    pugi::xml_encoding encoding = pugi::encoding_auto;
    const std::string text = AsUtf8(input, &encoding);
    pugi::xml_document document;
    // The default options also drop text that is only white space, so indentation between elements
    // does not reach element.text.
    const unsigned options = pugi::parse_default;  // no doctype, no entities of its own
    const pugi::xml_parse_result result =
        document.load_buffer(text.data(), text.size(), options, encoding);
    const Lines lines(text);
    if (!result) {
        error->line = lines.of(result.offset);
        error->text = std::string("not well-formed XML: ") + result.description();
        return false;
    }
    const pugi::xml_node top = document.document_element();
    if (!top) {
        error->text = "no XML element in it";
        return false;
    }
    *root = XmlElement{};
    size_t elements = 0;
    std::vector<Pending> stack;
    // The prefix xml is bound without a declaration, as the namespace standard has it; xml:lang
    // would otherwise be refused below.
    auto base = std::make_shared<Scope>();
    (*base)["xml"] = std::string(kXmlNamespace);
    stack.push_back({top, root, base, 1});
    while (!stack.empty()) {
        // Moved out before the pop, since the pushes below may reallocate the stack and a
        // reference into it would dangle.
        Pending at = std::move(stack.back());
        stack.pop_back();
        XmlElement& element = *at.into;
        element.line = lines.of(at.node.offset_debug());
        if (at.depth > kMaxDepth) {
            error->line = element.line;
            error->text = "elements nested deeper than " + std::to_string(kMaxDepth);
            return false;
        }
        if (++elements > kMaxElements) {
            error->line = element.line;
            error->text = "more than " + std::to_string(kMaxElements) + " elements";
            return false;
        }
        // Declarations are gathered before any name is resolved, as they hold for the element's
        // own tag and for attributes written before them. The scope is copied only at the first
        // one, so siblings do not see it.
        std::shared_ptr<Scope> own;
        for (const pugi::xml_attribute a : at.node.attributes()) {
            const std::string name = a.name();
            if (name == "xmlns" || name.compare(0, 6, "xmlns:") == 0) {
                if (!own) {
                    own = std::make_shared<Scope>(*at.scope);
                }
                (*own)[name == "xmlns" ? std::string() : name.substr(6)] = a.value();
            }
        }
        if (own) {
            at.scope = own;
        }
        const Scope& scope = *at.scope;
        const auto [prefix, local] = Split(at.node.name());
        const auto space = scope.find(prefix);
        // Only a prefix must be declared: a plain name without a default namespace gets an empty
        // one.
        if (space == scope.end() && !prefix.empty()) {
            error->line = element.line;
            error->text = "the prefix " + prefix + " of <" + at.node.name() + "> is not declared";
            return false;
        }
        element.name = local;
        element.ns = space != scope.end() ? space->second : std::string();
        for (const pugi::xml_attribute a : at.node.attributes()) {
            const std::string name = a.name();
            if (name == "xmlns" || name.compare(0, 6, "xmlns:") == 0) {
                continue;
            }
            auto [attributePrefix, attributeLocal] = Split(a.name());
            // An attribute without a prefix has no namespace, even where a default one is
            // declared.
            std::string attributeSpace;
            if (!attributePrefix.empty()) {
                const auto found = scope.find(attributePrefix);
                if (found == scope.end()) {
                    error->line = element.line;
                    error->text =
                        "the prefix " + attributePrefix + " of " + name + " is not declared";
                    return false;
                }
                attributeSpace = found->second;
            }
            element.attributes.push_back({attributeLocal, attributeSpace, a.value()});
        }
        size_t count = 0;
        for (const pugi::xml_node c : at.node.children()) {
            if (c.type() == pugi::node_element) {
                ++count;
            } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
                // Text around child elements is joined: "a<b/>c" gives "ac".
                element.text += c.value();
            }
        }
        // Sized once, before pointers to the children are taken: growing the vector later would
        // move them and leave the stack's pointers dangling.
        element.children.resize(count);
        size_t i = 0;
        for (const pugi::xml_node c : at.node.children()) {
            if (c.type() == pugi::node_element) {
                // The last child is visited first, yet the tree keeps the file's order, as each
                // child already has its slot. With two faulty siblings, the later one is reported.
                stack.push_back({c, &element.children[i++], at.scope, at.depth + 1});
            }
        }
    }
    return true;
}

}  // namespace iodd
