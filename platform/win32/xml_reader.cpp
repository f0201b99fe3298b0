/*
 * Implements the pull reader on libxml2's text reader, which is created at the first Read and
 * pulls bytes from the bound stream through ReadInput. Errors arrive two ways: libxml2 reports
 * parse errors to OnParseError, and ReadInput stores stream failures. Advance checks both after
 * every step and turns either into a final failed state. It maps libxml2 node types to XmlNodeType
 * and puts a synthetic declaration node, whose attributes live in declaration_, before the first
 * node. Get* convert UTF-8 to UTF-16 on demand and cache each result until Moved marks it stale.
 */
#include "platform/text/utf.h"
#include "platform/win32/com_object.h"
#include "platform/win32/xml_libxml.h"
#include "platform/win32/xml_lite.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <atomic>
#include <climits>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// Encoding trouble is tested first, by domain or by the encoder I/O code, so it wins over the
// switch; any code not listed becomes WC_E_SYNTAX.
HRESULT HresultFromParseError(const xmlError& error) {
    if (error.domain == XML_FROM_I18N || error.code == XML_IO_ENCODER) {
        return MX_E_ENCODING;
    }
    switch (error.code) {
    case XML_ERR_NO_MEMORY:
        return E_OUTOFMEMORY;
    case XML_ERR_UNDECLARED_ENTITY:
    case XML_WAR_UNDECLARED_ENTITY:
    case XML_ERR_UNPARSED_ENTITY:
    case XML_ERR_ENTITY_LOOP:
    case XML_ERR_ENTITY_PE_INTERNAL:
        return WC_E_UNDECLAREDENTITY;
    case XML_ERR_INVALID_CHARREF:
    case XML_ERR_INVALID_DEC_CHARREF:
    case XML_ERR_INVALID_HEX_CHARREF:
    case XML_ERR_INVALID_CHAR:
        return WC_E_XMLCHARACTER;
    case XML_ERR_INVALID_ENCODING:
    case XML_ERR_UNKNOWN_ENCODING:
    case XML_ERR_UNSUPPORTED_ENCODING:
        return MX_E_ENCODING;
    default:
        return WC_E_SYNTAX;
    }
}

// libxml2 gives null for absent names and values; they are handed out as empty strings.
const char* Text(const xmlChar* text) {
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// One string handed out by a Get* call; it stays put until the reader moves.
struct NodeString {
    // Moved clears valid; the text keeps its storage until the next Get* of that kind refills it.
    std::u16string text;
    bool valid = false;
};

class XmlReader final : public KxComObject<IXmlReader, IID_IXmlReader> {
public:
    // The new stream is queried before anything is reset, so a non-stream argument leaves the
    // current input and position as they were. The query's reference is the one input_ keeps and
    // Reset later releases.
    HRESULT SetInput(IUnknown* pInput) override {
        ISequentialStream* stream = nullptr;
        if (pInput != nullptr) {
            const HRESULT hr = KxQuerySequentialStream(pInput, &stream);
            if (FAILED(hr)) {
                return hr;
            }
        }
        Reset();
        input_ = stream;
        return S_OK;
    }

    HRESULT GetProperty(UINT nProperty, LONG_PTR* ppValue) override {
        if (ppValue == nullptr) {
            return E_INVALIDARG;
        }
        if (nProperty != XmlReaderProperty_DtdProcessing) {
            return E_NOTIMPL;
        }
        *ppValue = DtdProcessing_Prohibit;
        return S_OK;
    }

    HRESULT SetProperty(UINT nProperty, LONG_PTR pValue) override {
        if (nProperty != XmlReaderProperty_DtdProcessing) {
            return E_NOTIMPL;
        }
        if (pValue == DtdProcessing_Prohibit) {
            return S_OK;
        }
        // Prohibit is accepted as a no-op; Parse is known but unsupported, and any other value is
        // no DtdProcessing value.
        return pValue == DtdProcessing_Parse ? E_NOTIMPL : E_INVALIDARG;
    }

    HRESULT Read(XmlNodeType* pNodeType) override {
        const HRESULT hr = Advance();
        // The node type is written even at the end or on failure, where it is XmlNodeType_None.
        if (pNodeType != nullptr) {
            *pNodeType = nodeType_;
        }
        return hr;
    }

    HRESULT GetNodeType(XmlNodeType* pNodeType) override {
        if (pNodeType == nullptr) {
            return E_INVALIDARG;
        }
        *pNodeType = nodeType_;
        return S_OK;
    }

    HRESULT MoveToFirstAttribute() override { return MoveToAttribute(true); }
    HRESULT MoveToNextAttribute() override { return MoveToAttribute(false); }

    HRESULT MoveToElement() override {
        // On the declaration, a declarationAttribute_ of 0 or more means an attribute is current;
        // -1 is the declaration itself.
        if (state_ == State::Declaration) {
            if (declarationAttribute_ < 0) {
                return S_FALSE;
            }
            declarationAttribute_ = -1;
            nodeType_ = XmlNodeType_XmlDeclaration;
        } else if (state_ == State::Node && nodeType_ == XmlNodeType_Attribute) {
            xmlTextReaderMoveToElement(reader_);
            nodeType_ = XmlNodeType_Element;
        } else {
            return S_FALSE;
        }
        Moved();
        return S_OK;
    }

    HRESULT GetQualifiedName(LPCWSTR* ppwszQualifiedName, UINT* pcwchQualifiedName) override {
        return Hand(qualifiedName_, ppwszQualifiedName, pcwchQualifiedName,
                    [this] { return QualifiedName(); });
    }

    HRESULT GetLocalName(LPCWSTR* ppwszLocalName, UINT* pcwchLocalName) override {
        return Hand(localName_, ppwszLocalName, pcwchLocalName, [this] { return LocalName(); });
    }

    HRESULT GetPrefix(LPCWSTR* ppwszPrefix, UINT* pcwchPrefix) override {
        return Hand(prefix_, ppwszPrefix, pcwchPrefix, [this] { return Prefix(); });
    }

    HRESULT GetValue(LPCWSTR* ppwszValue, UINT* pcwchValue) override {
        return Hand(value_, ppwszValue, pcwchValue, [this] { return Value(); });
    }

    BOOL IsDefault() override {
        return state_ == State::Node && nodeType_ == XmlNodeType_Attribute &&
               xmlTextReaderIsDefault(reader_) == 1;
    }

    BOOL IsEmptyElement() override {
        // emptyElement_ is set when the element is reached, so it stays right while the element's
        // attributes are walked.
        return state_ == State::Node &&
               (nodeType_ == XmlNodeType_Element || nodeType_ == XmlNodeType_Attribute) && emptyElement_;
    }

    BOOL IsEOF() override { return state_ == State::End; }

    static int ReadInput(void* context, char* buffer, int len) {
        auto* self = static_cast<XmlReader*>(context);
        ULONG got = 0;
        const HRESULT hr = self->input_->Read(buffer, static_cast<ULONG>(len), &got);
        if (FAILED(hr)) {
            // Reported as the end of input so that libxml2 stays quiet; Advance returns
            // the stream's own failure.
            self->streamFailure_ = hr;
            return 0;
        }
        return static_cast<int>(got);
    }

    // Does not release the stream: Reset does, so freeing the libxml2 reader leaves the reader's
    // own reference alone.
    static int CloseInput(void*) { return 0; }

    static void OnParseError(void* context, xmlErrorPtr error) {
        auto* self = static_cast<XmlReader*>(context);
        // Warnings are ignored and only the first error is kept, so Advance reports the earliest
        // one.
        if (error != nullptr && error->level >= XML_ERR_ERROR && SUCCEEDED(self->parseFailure_)) {
            self->parseFailure_ = HresultFromParseError(*error);
        }
    }

private:
    enum class State { Initial, Declaration, Node, End, Failed };

    ~XmlReader() { Reset(); }

    void Reset() {
        if (reader_ != nullptr) {
            // Anything libxml2 reports while freeing goes nowhere instead of to this reader's
            // handler or standard error.
            const KxLibxmlErrorScope errors(nullptr, nullptr);
            xmlFreeTextReader(reader_);
            reader_ = nullptr;
        }
        if (input_ != nullptr) {
            input_->Release();
            input_ = nullptr;
        }
        state_ = State::Initial;
        nodeType_ = XmlNodeType_None;
        failure_ = streamFailure_ = parseFailure_ = S_OK;
        pendingNode_ = false;
        declaration_.clear();
        declarationAttribute_ = -1;
        emptyElement_ = false;
        Moved();
    }

    void Moved() { qualifiedName_.valid = localName_.valid = prefix_.valid = value_.valid = false; }

    // Failed is final: Advance returns failure_ on every later call until SetInput resets the
    // reader.
    HRESULT Fail(HRESULT hr) {
        state_ = State::Failed;
        failure_ = hr;
        nodeType_ = XmlNodeType_None;
        return hr;
    }

    HRESULT Advance() {
        // A reader without input, failed or finished never touches libxml2 again; only an active
        // one goes on.
        if (input_ == nullptr) {
            return E_UNEXPECTED;
        }
        if (state_ == State::Failed) {
            return failure_;
        }
        if (state_ == State::End) {
            return S_FALSE;
        }
        Moved();
        // For this step the thread's own libxml2 errors go to OnParseError; the previous handlers
        // come back on return.
        const KxLibxmlErrorScope errors(this, OnParseError);
        if (reader_ == nullptr) {
            KxInitializeLibxml();
            // Created at the first Read so SetInput reads nothing; XML_PARSE_NONET is the only
            // option passed.
            reader_ = xmlReaderForIO(ReadInput, CloseInput, this, nullptr, nullptr, XML_PARSE_NONET);
            if (reader_ == nullptr) {
                return Fail(E_OUTOFMEMORY);
            }
            xmlTextReaderSetStructuredErrorHandler(reader_, OnParseError, this);
        }
        for (;;) {
            int rc = 1;
            // After the declaration was reported, libxml2 already stands on the first real node;
            // it is taken as if just read, with rc 1.
            if (pendingNode_) {
                pendingNode_ = false;
            } else {
                rc = xmlTextReaderRead(reader_);
            }
            // The stream's failure comes before parse errors, as the cut-short input it causes may
            // raise one too.
            if (FAILED(streamFailure_)) {
                return Fail(streamFailure_);
            }
            if (FAILED(parseFailure_)) {
                return Fail(parseFailure_);
            }
            if (rc < 0) {
                return Fail(WC_E_SYNTAX);
            }
            if (rc == 0) {
                state_ = State::End;
                nodeType_ = XmlNodeType_None;
                return S_FALSE;
            }
            // libxml2 has no node for the declaration; it has parsed it by the time
            // it stands on the first node, so report it before that node.
            if (state_ == State::Initial && xmlTextReaderStandalone(reader_) != -1) {
                // The code takes -1 from xmlTextReaderStandalone as no declaration; otherwise the
                // declaration becomes the first node. state_ then leaves Initial, so this happens
                // at most once per input.
                TakeDeclaration();
                state_ = State::Declaration;
                pendingNode_ = true;
                nodeType_ = XmlNodeType_XmlDeclaration;
                return S_OK;
            }
            state_ = State::Node;
            emptyElement_ = false;
            switch (xmlTextReaderNodeType(reader_)) {
            case XML_READER_TYPE_ELEMENT:
                emptyElement_ = xmlTextReaderIsEmptyElement(reader_) == 1;
                nodeType_ = XmlNodeType_Element;
                return S_OK;
            case XML_READER_TYPE_END_ELEMENT:
                nodeType_ = XmlNodeType_EndElement;
                return S_OK;
            case XML_READER_TYPE_TEXT:
                nodeType_ = XmlNodeType_Text;
                return S_OK;
            case XML_READER_TYPE_CDATA:
                nodeType_ = XmlNodeType_CDATA;
                return S_OK;
            case XML_READER_TYPE_PROCESSING_INSTRUCTION:
                nodeType_ = XmlNodeType_ProcessingInstruction;
                return S_OK;
            case XML_READER_TYPE_COMMENT:
                nodeType_ = XmlNodeType_Comment;
                return S_OK;
            case XML_READER_TYPE_WHITESPACE:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
                nodeType_ = XmlNodeType_Whitespace;
                return S_OK;
            case XML_READER_TYPE_DOCUMENT_TYPE:
                return Fail(WC_E_DTDPROHIBITED);
            case XML_READER_TYPE_ENTITY_REFERENCE:
            case XML_READER_TYPE_ENTITY:
            case XML_READER_TYPE_END_ENTITY:
            case XML_READER_TYPE_NOTATION:
                return Fail(WC_E_UNDECLAREDENTITY);
            // Other libxml2 node types are not reported; the loop reads on.
            default:
                continue;
            }
        }
    }

    void TakeDeclaration() {
        // version is always listed, encoding when libxml2 gives one, standalone only for 0 or 1.
        // Example: no encoding and standalone 0 give version, then standalone "no".
        declaration_.emplace_back("version", Text(xmlTextReaderConstXmlVersion(reader_)));
        if (const xmlChar* encoding = xmlTextReaderConstEncoding(reader_); encoding != nullptr) {
            declaration_.emplace_back("encoding", Text(encoding));
        }
        const int standalone = xmlTextReaderStandalone(reader_);
        if (standalone == 0 || standalone == 1) {
            declaration_.emplace_back("standalone", standalone == 1 ? "yes" : "no");
        }
    }

    HRESULT MoveToAttribute(bool first) {
        if (state_ == State::Declaration) {
            // Declaration attributes are walked by index. With two of them, next from index 1
            // gives 2, which is out of range, so S_FALSE is returned and index 1 stays current.
            const int next = first ? 0 : declarationAttribute_ + 1;
            if ((!first && declarationAttribute_ < 0) || next >= static_cast<int>(declaration_.size())) {
                return S_FALSE;
            }
            declarationAttribute_ = next;
            nodeType_ = XmlNodeType_Attribute;
            Moved();
            return S_OK;
        }
        if (state_ != State::Node ||
            (nodeType_ != XmlNodeType_Element && nodeType_ != XmlNodeType_Attribute) ||
            (!first && nodeType_ != XmlNodeType_Attribute)) {
            return S_FALSE;
        }
        const int rc =
            first ? xmlTextReaderMoveToFirstAttribute(reader_) : xmlTextReaderMoveToNextAttribute(reader_);
        // On 0 libxml2 has no (further) attribute; Moved is not called, so strings already handed
        // out stay valid.
        if (rc < 0) {
            return E_UNEXPECTED;
        }
        if (rc == 0) {
            return S_FALSE;
        }
        nodeType_ = XmlNodeType_Attribute;
        Moved();
        return S_OK;
    }

    // Only these types have a name; text-like nodes and comments report an empty one.
    bool IsNamedNode() const {
        return nodeType_ == XmlNodeType_Element || nodeType_ == XmlNodeType_EndElement ||
               nodeType_ == XmlNodeType_Attribute || nodeType_ == XmlNodeType_ProcessingInstruction;
    }

    const std::pair<std::string, std::string>* DeclarationAttribute() const {
        if (state_ != State::Declaration || declarationAttribute_ < 0) {
            return nullptr;
        }
        return &declaration_[static_cast<std::size_t>(declarationAttribute_)];
    }

    std::string LocalName() const {
        if (state_ == State::Declaration) {
            const auto* attribute = DeclarationAttribute();
            // The declaration node itself is named "xml", its attributes by their own names;
            // Prefix gives them none.
            return attribute != nullptr ? attribute->first : "xml";
        }
        return state_ == State::Node && IsNamedNode() ? Text(xmlTextReaderConstLocalName(reader_)) : "";
    }

    std::string QualifiedName() const {
        if (state_ == State::Declaration) {
            return LocalName();
        }
        return state_ == State::Node && IsNamedNode() ? Text(xmlTextReaderConstName(reader_)) : "";
    }

    std::string Prefix() const {
        return state_ == State::Node && IsNamedNode() ? Text(xmlTextReaderConstPrefix(reader_)) : "";
    }

    std::string Value() const {
        if (state_ == State::Declaration) {
            const auto* attribute = DeclarationAttribute();
            return attribute != nullptr ? attribute->second : "";
        }
        if (state_ != State::Node || nodeType_ == XmlNodeType_Element ||
            nodeType_ == XmlNodeType_EndElement) {
            return std::string();
        }
        return Text(xmlTextReaderConstValue(reader_));
    }

    // Converts once per position, as produce runs only for a stale slot. The size check keeps the
    // count from being cut when stored as a UINT. The pointer is the slot's buffer and stays valid
    // until that slot is refilled.
    template <typename Produce> HRESULT Hand(NodeString& slot, LPCWSTR* text, UINT* length, Produce produce) {
        if (text == nullptr) {
            return E_INVALIDARG;
        }
        if (!slot.valid) {
            if (!KxUtf8ToUtf16(produce(), slot.text)) {
                return MX_E_ENCODING;
            }
            if (slot.text.size() > UINT_MAX) {
                return E_OUTOFMEMORY;
            }
            slot.valid = true;
        }
        *text = slot.text.c_str();
        if (length != nullptr) {
            *length = static_cast<UINT>(slot.text.size());
        }
        return S_OK;
    }

    ISequentialStream* input_ = nullptr;
    xmlTextReaderPtr reader_ = nullptr;
    State state_ = State::Initial;
    XmlNodeType nodeType_ = XmlNodeType_None;
    // failure_ is what Fail stored; the callbacks set streamFailure_ and parseFailure_ during a
    // libxml2 step, and Advance reads them after it.
    HRESULT failure_ = S_OK;
    HRESULT streamFailure_ = S_OK;
    HRESULT parseFailure_ = S_OK;
    bool pendingNode_ = false;
    bool emptyElement_ = false;
    std::vector<std::pair<std::string, std::string>> declaration_;
    // -1 on the declaration node itself, else the index of the current declaration attribute.
    int declarationAttribute_ = -1;
    NodeString qualifiedName_;
    NodeString localName_;
    NodeString prefix_;
    NodeString value_;
};

} // namespace

HRESULT CreateXmlReader(REFIID riid, void** ppvObject, IMalloc* pMalloc) {
    UNREFERENCED_PARAMETER(pMalloc);
    if (ppvObject == nullptr) {
        return E_INVALIDARG;
    }
    *ppvObject = nullptr;
    auto* reader = new (std::nothrow) XmlReader();
    if (reader == nullptr) {
        return E_OUTOFMEMORY;
    }
    // *ppvObject was cleared first, so it is null on every failure path, including a failed
    // allocation.
    const HRESULT hr = reader->QueryInterface(riid, ppvObject);
    reader->Release();
    return hr;
}
