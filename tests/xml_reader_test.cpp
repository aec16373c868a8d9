// SPDX-License-Identifier: MIT
// The XML reader under the IODD model, one table for both systems: pugixml
// on Linux, XmlLite on Windows (run under wine). Each accepted document is
// compared as a one-line outline of its tree; each refused one by the line
// and the words of its reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml_tree.h"

namespace {

using iodd::XmlElement;
using iodd::XmlError;

// Matched exactly in Space, and also spelled out in the accepted documents below: change one
// without the other and their outlines show the name in braces instead of "io:".
constexpr std::string_view kIoddNamespace = "http://www.io-link.com/IODD/2010/10";

// Gives each namespace one fixed mark, whatever prefix the document chose: the default namespace
// of the first accepted case and the declared prefix of the third both come out as "io:".
std::string Space(const std::string& ns) {
    if (ns.empty()) {
        return "";
    }
    if (ns == kIoddNamespace) {
        return "io:";
    }
    if (ns == iodd::kSchemaInstanceNamespace) {
        return "xsi:";
    }
    // The xml prefix is bound by the XML namespaces standard itself, so xml:lang resolves though
    // no case declares it.
    if (ns == iodd::kXmlNamespace) {
        return "xml:";
    }
    // An unlisted name is shown whole: urn:other gives "{urn:other}Other".
    return "{" + ns + "}";
}

// line:name, the attributes, "text", then the children in brackets.
std::string Outline(const XmlElement& e) {
    // Recurses depth first and keeps the order of the attribute and child vectors, so a reader
    // that reorders either fails the comparison. Text goes ahead of the children wherever it
    // stood: "one<b/>two" shows "onetwo" and then b.
    std::string out = std::to_string(e.line) + ":" + Space(e.ns) + e.name;
    for (const iodd::XmlAttribute& a : e.attributes) {
        out += " " + Space(a.ns) + a.name + "=" + a.value;
    }
    if (!e.text.empty()) {
        out += " \"" + e.text + "\"";
    }
    if (!e.children.empty()) {
        out += " (";
        for (size_t i = 0; i < e.children.size(); ++i) {
            out += (i > 0 ? ", " : "") + Outline(e.children[i]);
        }
        out += ")";
    }
    return out;
}

// UTF-16LE with its byte order mark.
std::string Utf16(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    for (const char16_t c : text) {
        // Low byte first, as the mark FF FE announces. A character beyond 16 bits is already two
        // units here: U+1F600 is D83D DE00 and becomes 3D D8 00 DE.
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// `depth` elements, each on a line of its own.
std::string Nested(int depth) {
    std::string xml;
    for (int i = 0; i < depth; ++i) {
        xml += "<e>\n";
    }
    for (int i = 0; i < depth; ++i) {
        xml += "</e>";
    }
    return xml;
}

struct Accepted {
    const char* name;
    // A std::string because the UTF-16 case holds zero bytes, at which a plain C string would end.
    std::string xml;
    std::string outline;
};

const std::vector<Accepted>& AcceptedCases() {
    // Literals break after \x9F because a hex escape takes in every hex digit that follows, and
    // the "e" of the word would be one. Outlines are UTF-8 even where the input is UTF-16.
    static const std::vector<Accepted> cases = {
        {"a description's shape: default namespace, xsi:type, xml:lang, entities",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<IODevice xmlns=\"http://www.io-link.com/IODD/2010/10\"\n"
         "          xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "  <DocumentInfo version=\"V1.1\" releaseDate=\"2024-01-31\"/>\n"
         "  <ProfileBody>\n"
         "    <DeviceFunction>\n"
         "      <Datatype xsi:type=\"UIntegerT\" bitLength=\"8\"/>\n"
         "    </DeviceFunction>\n"
         "  </ProfileBody>\n"
         "  <ExternalTextCollection>\n"
         "    <PrimaryLanguage xml:lang=\"en\">\n"
         "      <Text id=\"TI_Name\" value=\"Sensor &amp; &#x41;\"/>\n"
         "    </PrimaryLanguage>\n"
         "  </ExternalTextCollection>\n"
         "</IODevice>\n",
         "2:io:IODevice (4:io:DocumentInfo version=V1.1 releaseDate=2024-01-31, "
         "5:io:ProfileBody (6:io:DeviceFunction (7:io:Datatype xsi:type=UIntegerT bitLength=8)), "
         "10:io:ExternalTextCollection (11:io:PrimaryLanguage xml:lang=en "
         "(12:io:Text id=TI_Name value=Sensor & A)))"},
        {"element order, text and CDATA joined, white space between elements dropped",
         "<a>one<b/>two\n<c>x</c> <![CDATA[<three>]]>&lt;&#x41;<b/>\n</a>",
         "1:a \"onetwo\n<three><A\" (1:b, 2:c \"x\", 2:b)"},
        {"a prefixed root, an element without namespace, a default namespace below",
         "<io:IODevice xmlns:io=\"http://www.io-link.com/IODD/2010/10\">\n"
         "<io:Stamp crc=\"1\"/>\n"
         "<Plain/>\n"
         "<Other xmlns=\"urn:other\"><Inner/></Other>\n"
         "</io:IODevice>",
         "1:io:IODevice (2:io:Stamp crc=1, 3:Plain, 4:{urn:other}Other (4:{urn:other}Inner))"},
        {"UTF-8 beyond ASCII",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><T v=\"Gr\xC3\xBC\xC3\x9F"
         "e\">\xE2\x84\x83</T>",
         "1:T v=Gr\xC3\xBC\xC3\x9F"
         "e \"\xE2\x84\x83\""},
        {"UTF-16 with its byte order mark, a character beyond 16 bits",
         Utf16(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
               u"<T v=\"Gr\u00FC\u00DFe\">\u2103\U0001F600</T>"),
         "2:T v=Gr\xC3\xBC\xC3\x9F"
         "e \"\xE2\x84\x83\xF0\x9F\x98\x80\""},
    };
    return cases;
}

TEST(XmlReader, AcceptedDocumentsBecomeTheirTree) {
    for (const Accepted& c : AcceptedCases()) {
        SCOPED_TRACE(c.name);
        XmlElement root;
        XmlError error;
        // An ASSERT leaves the whole test, so a refused document also stops the cases after it; a
        // wrong outline lets them run on.
        ASSERT_TRUE(iodd::ParseXml(c.xml, &root, &error)) << error.line << ": " << error.text;
        EXPECT_EQ(Outline(root), c.outline);
    }
}

struct Refused {
    const char* name;
    std::string xml;
    int line;
    const char* reason;  // words the reason holds
};

TEST(XmlReader, RefusedDocumentsSayWhyAndWhere) {
    const std::string depth = std::to_string(iodd::kMaxDepth);
    // One table serves both parsers, so the line and the quoted words must hold for each. In the
    // last case, the first element past the bound stands on line kMaxDepth + 1.
    const std::vector<Refused> cases = {
        {"end tag of another element", "<a>\n<b>\n</a>\n", 3, "not well-formed XML"},
        {"attribute value without quotes", "<a>\n<b v=1/>\n</a>", 2, "not well-formed XML"},
        {"undeclared prefix of an element", "<a>\n<p:b/>\n</a>", 2, "not declared"},
        {"undeclared prefix of an attribute", "<a>\n<b p:v=\"1\"/>\n</a>", 2, "not declared"},
        {"nested one deeper than the bound", Nested(iodd::kMaxDepth + 1), iodd::kMaxDepth + 1,
         "nested deeper than"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        XmlElement root;
        XmlError error;
        ASSERT_FALSE(iodd::ParseXml(c.xml, &root, &error));
        EXPECT_EQ(error.line, c.line) << error.text;
        EXPECT_NE(error.text.find(c.reason), std::string::npos) << error.text;
    }
}

// The accepting side of the bound; the refused case one level deeper is the other, so a limit off
// by one fails one of the two tests.
TEST(XmlReader, NestingUpToTheBoundIsAccepted) {
    XmlElement root;
    XmlError error;
    ASSERT_TRUE(iodd::ParseXml(Nested(iodd::kMaxDepth), &root, &error)) << error.text;
    const XmlElement* deepest = &root;
    // Starts at 1 because the root counts as a level.
    int depth = 1;
    while (!deepest->children.empty()) {
        deepest = &deepest->children.front();
        ++depth;
    }
    EXPECT_EQ(depth, iodd::kMaxDepth);
    // Holds because element n starts on line n, so line counting is checked down to the last level
    // too.
    EXPECT_EQ(deepest->line, iodd::kMaxDepth);
}

// A document type with an external and an internal entity: neither is ever
// expanded, and the external one never read. pugixml skips the document type
// and keeps the references as text; XmlLite, with document types prohibited,
// refuses the file.
TEST(XmlReader, DocumentTypeIsNeverFollowed) {
    const std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE a [\n"
        "  <!ENTITY ext SYSTEM \"file:///nowhere/secret.txt\">\n"
        "  <!ENTITY in \"expanded\">\n"
        "]>\n"
        "<a>&ext;&in;</a>\n";
    XmlElement root;
    XmlError error;
    // Kept in a variable because the two systems expect opposite results from the same call.
    const bool parsed = iodd::ParseXml(xml, &root, &error);
#ifdef _WIN32
    ASSERT_FALSE(parsed);
    EXPECT_EQ(error.line, 2);
    EXPECT_NE(error.text.find("DOCTYPE"), std::string::npos) << error.text;
#else
    ASSERT_TRUE(parsed) << error.text;
    // An expanded internal entity would show the word "expanded" here in place of its reference.
    EXPECT_EQ(Outline(root), "6:a \"&ext;&in;\"");
#endif
}

}  // namespace
