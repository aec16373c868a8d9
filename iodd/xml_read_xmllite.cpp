// SPDX-License-Identifier: MIT
// The XML reader on Windows: XmlLite, which the system carries. mingw-w64
// has no import library for it, so xmllite.dll is loaded from the system
// folder the first time a file is read. The reader pulls one node at a time
// from the bytes in memory; the tree is built with a stack of the open
// elements, never by recursion. Document types are prohibited: a file with
// one is refused, so nothing outside it is read. The depth is bounded by the
// reader itself and by the stack here, the number of elements here.
#include <windows.h>
// windows.h first: the others rely on its types.
#include <objidl.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xml_tree.h"

namespace iodd {

namespace {

constexpr std::wstring_view kXmlnsNamespace = L"http://www.w3.org/2000/xmlns/";
constexpr const char* kDoctypeRefused =
    "a document type (DOCTYPE): refused, nothing outside the file is read";

// Holds one reference to a COM object and releases it.
template <class T>
class Com {
  public:
    Com() = default;
    explicit Com(T* adopted) : p_(adopted) {}
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p_ != nullptr) {
            p_->Release();
        }
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    void** out() { return reinterpret_cast<void**>(&p_); }

  private:
    T* p_ = nullptr;
};

using CreateReaderFunction = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

// CreateXmlReader from xmllite.dll, loaded once and kept for the process;
// nullptr when the system lacks it.
CreateReaderFunction CreateReader() {
    static const CreateReaderFunction create = []() -> CreateReaderFunction {
        const HMODULE module =
            LoadLibraryExW(L"xmllite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) {
            return nullptr;
        }
        const FARPROC found = GetProcAddress(module, "CreateXmlReader");
        if (found == nullptr) {
            return nullptr;
        }
        return reinterpret_cast<CreateReaderFunction>(reinterpret_cast<void (*)()>(found));
    }();
    return create;
}

std::string Utf8(const WCHAR* text, UINT length) {
    if (text == nullptr || length == 0) {
        return std::string();
    }
    const int wide = static_cast<int>(length);
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, wide, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::string();
    }
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, wide, out.data(), size, nullptr, nullptr);
    return out;
}

// The prefix of a qualified name; empty when it has none. The reader's own
// prefix may be empty for one that is not declared (wine's XmlLite), while
// the qualified name keeps what the file says.
std::string PrefixOf(const std::string& qualified) {
    const size_t colon = qualified.find(':');
    return colon == std::string::npos ? std::string() : qualified.substr(0, colon);
}

// The reasons the reader gives most, in words; the others by their code.
struct Reason {
    uint32_t code;
    const char* text;
};

constexpr Reason kReasons[] = {
    {MX_E_INPUTEND, "the file ends too early"},
    {MX_E_ENCODING, "an unknown encoding"},
    {MX_E_ENCODINGSWITCH, "the encoding cannot be switched to the one declared"},
    {MX_E_ENCODINGSIGNATURE, "an unknown byte order mark"},
    {XML_E_INVALIDENCODING, "bytes not in the declared encoding"},
    {WC_E_WHITESPACE, "white space expected"},
    {WC_E_SEMICOLON, "';' expected"},
    {WC_E_GREATERTHAN, "'>' expected"},
    {WC_E_QUOTE, "a quote expected"},
    {WC_E_EQUAL, "'=' expected"},
    {WC_E_LESSTHAN, "'<' in an attribute value"},
    {WC_E_HEXDIGIT, "a hexadecimal digit expected"},
    {WC_E_DIGIT, "a decimal digit expected"},
    {WC_E_XMLCHARACTER, "a character not allowed in XML"},
    {WC_E_NAMECHARACTER, "a character not allowed in a name"},
    {WC_E_SYNTAX, "bad syntax"},
    {WC_E_CDSECT, "a bad CDATA section"},
    {WC_E_CDSECTEND, "']]>' in text"},
    {WC_E_COMMENT, "a bad comment"},
    {WC_E_PI, "a bad processing instruction"},
    {WC_E_NAME, "a name expected"},
    {WC_E_ROOTELEMENT, "not exactly one root element"},
    {WC_E_ELEMENTMATCH, "an end tag that does not match its start tag"},
    {WC_E_UNIQUEATTRIBUTE, "an attribute given twice"},
    {WC_E_XMLDECL, "a bad XML declaration"},
    {WC_E_TEXTXMLDECL, "an XML declaration not at the start"},
    {WC_E_LEADINGXML, "a processing instruction named xml"},
    {WC_E_ENCNAME, "a bad encoding name"},
    {WC_E_UNDECLAREDENTITY, "an undeclared entity"},
    {WC_E_MOREDATA, "more after the root element"},
    {XML_E_INVALID_DECIMAL, "a bad character reference"},
    {XML_E_INVALID_HEXIDECIMAL, "a bad character reference"},
    {XML_E_INVALID_UNICODE, "a character reference to no character"},
    {NC_E_QNAMECHARACTER, "a bad qualified name"},
    {NC_E_QNAMECOLON, "a name with more than one colon"},
    {NC_E_NAMECOLON, "a colon in a name that allows none"},
    {NC_E_UNDECLAREDPREFIX, "a namespace prefix that is not declared"},
    {NC_E_EMPTYURI, "a namespace prefix declared empty"},
    {NC_E_XMLPREFIXRESERVED, "the prefix xml misused"},
    {NC_E_XMLNSPREFIXRESERVED, "the prefix xmlns misused"},
    {NC_E_XMLURIRESERVED, "the XML namespace misused"},
    {NC_E_XMLNSURIRESERVED, "the xmlns namespace misused"},
    {SC_E_MAXENTITYEXPANSION, "too many entities expanded"},
};

std::string Describe(HRESULT result) {
    const uint32_t code = static_cast<uint32_t>(result);
    if (code == static_cast<uint32_t>(WC_E_DTDPROHIBITED)) {
        return kDoctypeRefused;
    }
    if (code == static_cast<uint32_t>(SC_E_MAXELEMENTDEPTH)) {
        return "elements nested deeper than " + std::to_string(kMaxDepth);
    }
    if (code == static_cast<uint32_t>(E_OUTOFMEMORY)) {
        return "out of memory";
    }
    for (const Reason& reason : kReasons) {
        if (reason.code == code) {
            return std::string("not well-formed XML: ") + reason.text;
        }
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    if ((code & 0xFFFFF000u) == 0xC00CE000u) {
        return std::string("not well-formed XML (XmlLite error ") + hex + ")";
    }
    return std::string("the XML reader failed (error ") + hex + ")";
}

// One pass of the reader over the bytes; the tree in *root.
class Reading {
  public:
    Reading(IXmlReader* reader, XmlElement* root, XmlError* error)
        : reader_(reader), root_(root), error_(error) {}

    bool run() {
        XmlNodeType type = XmlNodeType_None;
        HRESULT result = S_OK;
        while ((result = reader_->Read(&type)) == S_OK) {
            if (!take(type)) {
                return false;
            }
        }
        if (result != S_FALSE) {
            return fail(Describe(result));
        }
        if (elements_ == 0) {
            return fail("no XML element in it");
        }
        return true;
    }

  private:
    bool take(XmlNodeType type) {
        switch (type) {
            case XmlNodeType_Element:
                return element();
            case XmlNodeType_EndElement:
                if (!open_.empty()) {
                    open_.pop_back();
                }
                return true;
            case XmlNodeType_Text:
            case XmlNodeType_CDATA:
                if (!open_.empty()) {
                    std::string value;
                    if (!valueOf(&IXmlReader::GetValue, &value)) {
                        return false;
                    }
                    open_.back()->text += value;
                }
                return true;
            case XmlNodeType_DocumentType:
                // Not given while they are prohibited; refused all the same.
                return fail(kDoctypeRefused);
            default:
                return true;  // white space between elements, comments, declarations
        }
    }

    bool element() {
        if (open_.size() + 1 > static_cast<size_t>(kMaxDepth)) {
            return fail("elements nested deeper than " + std::to_string(kMaxDepth));
        }
        if (++elements_ > kMaxElements) {
            return fail("more than " + std::to_string(kMaxElements) + " elements");
        }
        XmlElement* into = root_;
        if (!open_.empty()) {
            // The open elements' own vectors do not grow while they are open,
            // so the pointers on the stack stay valid.
            into = &open_.back()->children.emplace_back();
        } else if (elements_ > 1) {
            return fail("not well-formed XML: more than one root element");
        }
        into->line = line();
        // Before the attributes: the reader answers it for the element only.
        const bool empty = reader_->IsEmptyElement() != FALSE;
        std::string qualified;
        if (!valueOf(&IXmlReader::GetLocalName, &into->name) ||
            !valueOf(&IXmlReader::GetNamespaceUri, &into->ns) ||
            !valueOf(&IXmlReader::GetQualifiedName, &qualified)) {
            return false;
        }
        const std::string prefix = PrefixOf(qualified);
        if (!prefix.empty() && into->ns.empty()) {
            return fail("the prefix " + prefix + " of <" + qualified + "> is not declared");
        }
        HRESULT result = reader_->MoveToFirstAttribute();
        while (result == S_OK) {
            if (!attribute(into)) {
                return false;
            }
            result = reader_->MoveToNextAttribute();
        }
        if (FAILED(result)) {
            return fail(Describe(result));
        }
        // An empty element has no end element node: it is closed already.
        if (!empty) {
            open_.push_back(into);
        }
        return true;
    }

    bool attribute(XmlElement* into) {
        const WCHAR* space = nullptr;
        UINT spaceLength = 0;
        HRESULT result = reader_->GetNamespaceUri(&space, &spaceLength);
        if (FAILED(result)) {
            return fail(Describe(result));
        }
        if (std::wstring_view(space != nullptr ? space : L"", spaceLength) == kXmlnsNamespace) {
            return true;  // a namespace declaration, not an attribute
        }
        XmlAttribute a;
        std::string qualified;
        if (!valueOf(&IXmlReader::GetLocalName, &a.name) ||
            !valueOf(&IXmlReader::GetQualifiedName, &qualified) ||
            !valueOf(&IXmlReader::GetValue, &a.value)) {
            return false;
        }
        const std::string prefix = PrefixOf(qualified);
        if (prefix == "xmlns" || qualified == "xmlns") {
            return true;
        }
        a.ns = Utf8(space, spaceLength);
        if (prefix == "xml" && a.ns.empty()) {
            a.ns = std::string(kXmlNamespace);
        }
        if (!prefix.empty() && a.ns.empty()) {
            return fail("the prefix " + prefix + " of " + qualified + " is not declared");
        }
        into->attributes.push_back(std::move(a));
        return true;
    }

    bool valueOf(HRESULT (STDMETHODCALLTYPE IXmlReader::*get)(LPCWSTR*, UINT*), std::string* out) {
        const WCHAR* text = nullptr;
        UINT length = 0;
        const HRESULT result = (reader_->*get)(&text, &length);
        if (FAILED(result)) {
            return fail(Describe(result));
        }
        *out = Utf8(text, length);
        return true;
    }

    int line() const {
        UINT number = 0;
        if (FAILED(reader_->GetLineNumber(&number))) {
            return 0;
        }
        return static_cast<int>(number);
    }

    bool fail(std::string text) {
        error_->line = line();
        error_->text = std::move(text);
        return false;
    }

    IXmlReader* reader_;
    XmlElement* root_;
    XmlError* error_;
    std::vector<XmlElement*> open_;
    size_t elements_ = 0;
};

bool Parse(const std::string& bytes, XmlElement* root, XmlError* error) {
    if (bytes.size() > kMaxFileBytes) {
        error->text = "larger than " + std::to_string(kMaxFileBytes / (1024 * 1024)) + " MB";
        return false;
    }
    const CreateReaderFunction create = CreateReader();
    if (create == nullptr) {
        error->text = "the system's XML reader (xmllite.dll) cannot be loaded";
        return false;
    }
    Com<IXmlReader> reader;
    HRESULT result = create(__uuidof(IXmlReader), reader.out(), nullptr);
    if (FAILED(result) || reader.get() == nullptr) {
        error->text = Describe(FAILED(result) ? result : E_FAIL);
        return false;
    }
    // Prohibited is the default; said here, as everything rests on it. The
    // reader's own depth bound is one beyond ours: whether it counts the
    // root as depth 0 or 1, ours refuses first, with the element's line.
    result = reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
    if (SUCCEEDED(result)) {
        result = reader->SetProperty(XmlReaderProperty_MaxElementDepth, kMaxDepth + 1);
    }
    if (FAILED(result)) {
        error->text = Describe(result);
        return false;
    }
    Com<IStream> stream(SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()),
                                          static_cast<UINT>(bytes.size())));
    if (stream.get() == nullptr) {
        error->text = "out of memory";
        return false;
    }
    result = reader->SetInput(stream.get());
    if (FAILED(result)) {
        error->text = Describe(result);
        return false;
    }
    *root = XmlElement{};
    return Reading(reader.get(), root, error).run();
}

}  // namespace

bool ParseXml(const std::string& bytes, XmlElement* root, XmlError* error) {
    try {
        return Parse(bytes, root, error);
    } catch (const std::bad_alloc&) {
        error->line = 0;
        error->text = "out of memory";
    } catch (...) {
        error->line = 0;
        error->text = "the XML reader failed";
    }
    return false;
}

}  // namespace iodd
