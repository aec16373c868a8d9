// SPDX-License-Identifier: MIT
// The parts of the XML tree that do not depend on the reader: the lookups,
// and the file read within its bound.
#include "xml_tree.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace iodd {

// Looks up attributes and children of a parsed element by linear scan, and loads a file into
// memory under a size bound before ParseXml turns it into a tree. The lookups return pointers into
// the element's own vectors, so changing those vectors or destroying the tree invalidates them. A
// failed read returns false with a reason in error->text and leaves error->line as it was.
const std::string* XmlElement::attribute(std::string_view local) const {
    return attribute(std::string_view(), local);
}

const std::string* XmlElement::attribute(std::string_view space, std::string_view local) const {
    for (const XmlAttribute& a : attributes) {
        if (a.name == local && a.ns == space) {
            return &a.value;
        }
    }
    return nullptr;
}

const XmlElement* XmlElement::child(std::string_view local) const {
    for (const XmlElement& c : children) {
        // The namespace is not compared here, unlike for attributes.
        if (c.name == local) {
            return &c;
        }
    }
    return nullptr;
}

std::vector<const XmlElement*> XmlElement::all(std::string_view local) const {
    std::vector<const XmlElement*> found;
    for (const XmlElement& c : children) {
        if (c.name == local) {
            found.push_back(&c);
        }
    }
    return found;
}

bool ReadFileBytes(const std::string& path, std::string* bytes, XmlError* error) {
    // Only a regular file: a pipe or a device would be read without end.
    std::error_code code;
    if (!std::filesystem::is_regular_file(std::filesystem::u8path(path), code)) {
        error->text = code ? "cannot be read" : "not a regular file";
        return false;
    }
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    if (!file) {
        error->text = "cannot be read";
        return false;
    }
    bytes->clear();
    char chunk[65536];
    while (file) {
        file.read(chunk, sizeof chunk);
        // A short last read fails the stream but still delivers bytes: 70000 bytes arrive as
        // 65536, then 4464.
        const std::streamsize got = file.gcount();
        if (got <= 0) {
            break;
        }
        // Checked before appending, so *bytes never exceeds the bound; exactly kMaxFileBytes
        // passes.
        if (bytes->size() + static_cast<size_t>(got) > kMaxFileBytes) {
            error->text = "larger than " + std::to_string(kMaxFileBytes / (1024 * 1024)) +
                          " MB: no device description is that large";
            return false;
        }
        bytes->append(chunk, static_cast<size_t>(got));
    }
    // Reaching the end sets eofbit and failbit, not badbit.
    if (file.bad()) {
        error->text = "cannot be read";
        return false;
    }
    // A file shorter than four bytes simply compares unequal.
    if (bytes->compare(0, 4, "PK\x03\x04", 4) == 0) {
        error->text = "a zip archive: unzip it and give the .xml";
        return false;
    }
    return true;
}

bool ReadXmlFile(const std::string& path, XmlElement* root, XmlError* error) {
    std::string bytes;
    // A failed read skips ParseXml, leaving *root untouched.
    return ReadFileBytes(path, &bytes, error) && ParseXml(bytes, root, error);
}

}  // namespace iodd
