// SPDX-License-Identifier: MIT
// An XML file as the IODD model reads it: each element with its local name,
// its namespace, its attributes, the text directly inside it and the line it
// began on. The tree is made by the XML reader the system has (pugixml; on
// Windows XmlLite, which the system carries) within fixed bounds, so that the
// model built from it is one piece of code on both. Nothing outside the file
// is ever read: no document type, no external entity.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace iodd {

inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view kSchemaInstanceNamespace =
    "http://www.w3.org/2001/XMLSchema-instance";

struct XmlAttribute {
    std::string name;  // local name
    std::string ns;    // namespace URI; empty for an attribute without a prefix
    std::string value;
};

struct XmlElement {
    std::string name;  // local name
    std::string ns;    // namespace URI
    std::vector<XmlAttribute> attributes;
    std::string text;  // the character data directly inside
    int line = 0;
    std::vector<XmlElement> children;

    // An attribute without a namespace by its name; nullptr when absent.
    const std::string* attribute(std::string_view local) const;
    // An attribute in namespace `ns`.
    const std::string* attribute(std::string_view ns, std::string_view local) const;
    // The first child of that local name, or nullptr; all of them.
    const XmlElement* child(std::string_view local) const;
    std::vector<const XmlElement*> all(std::string_view local) const;
};

// The bounds of a file taken in: a description file of a real device is a
// few megabytes at most.
inline constexpr size_t kMaxFileBytes = 32u * 1024 * 1024;
inline constexpr int kMaxDepth = 48;
inline constexpr size_t kMaxElements = 1000000;

struct XmlError {
    int line = 0;  // 0: not of one line
    std::string text;
};

// The whole file, when it is no larger than kMaxFileBytes and is no zip
// archive; false with the reason otherwise.
bool ReadFileBytes(const std::string& path, std::string* bytes, XmlError* error);

// Parses `bytes` (UTF-8 or UTF-16 with its byte order mark) into *root;
// false with the line and the reason when the XML is malformed or passes a
// bound. Implemented by each system's reader.
bool ParseXml(const std::string& bytes, XmlElement* root, XmlError* error);

// Both of the above.
bool ReadXmlFile(const std::string& path, XmlElement* root, XmlError* error);

}  // namespace iodd
