// XmlLite-style pull reader and writer over libxml2: IXmlReader and IXmlWriter with
// HRESULT methods, created by CreateXmlReader / CreateXmlWriter and bound to a stream
// (file_stream.h) with SetInput / SetOutput. Objects are reference counted like the
// streams; a reader or writer holds a reference to its stream until it gets another
// one, null, or is released. One thread uses one object at a time.
//
// Reader. Read moves to the next node: S_OK with its type, S_FALSE and
// XmlNodeType_None at the end of the document, or a failure; a failure is final and
// every later Read returns it again. Only XML_PARSE_NONET parsing is used: no entity is
// ever substituted and no DTD or other file is ever loaded, so nothing outside the
// input stream is read. DTD processing is prohibited (the only mode offered): a
// DOCTYPE fails the read with WC_E_DTDPROHIBITED and an entity reference with
// WC_E_UNDECLAREDENTITY. Documents that are not well-formed fail with WC_E_SYNTAX,
// characters XML cannot hold (bad UTF-8 included) with WC_E_XMLCHARACTER, an unknown
// or unsupported encoding with MX_E_ENCODING, a failing stream with the stream's own
// HRESULT. A document with an XML declaration reports it first as
// XmlNodeType_XmlDeclaration with the attributes "version", "encoding" and
// "standalone" that the declaration gives.
//
// Get* return S_OK and a pointer valid until the reader moves (Read, MoveTo*) or
// SetInput; the count (optional) is the length in WCHARs without the terminating zero.
// Element and end-element nodes have an empty value, text-like nodes an empty name.
// MoveToFirstAttribute / MoveToNextAttribute return S_FALSE when there is no (further)
// attribute and leave the position unchanged then; IsEmptyElement and MoveToElement
// work while positioned on an attribute of the element. Attributes come in document
// order, except that namespace declarations (xmlns, xmlns:*) come before the others.
//
// Writer. Writes UTF-8; with XmlWriterProperty_Indent each node starts a line indented
// two spaces per level. Calls out of order (an attribute after content, an end with no
// open element, a second root, a repeated attribute, anything after WriteEndDocument)
// fail with WR_E_INVALIDACTION, names that are not XML names with WC_E_NAMECHARACTER,
// text with characters XML cannot hold with WC_E_XMLCHARACTER, comments holding "--"
// or ending in '-' with E_INVALIDARG.
// Output is buffered: Flush hands it to the stream and returns the stream's failure;
// a stream failure is final for the writer. Releasing the writer or setting another
// output hands the buffered output to the stream as well.
#pragma once

#include "platform/win32/file_stream.h"
#include "platform/win32/win_types.h"

enum XmlNodeType {
    XmlNodeType_None = 0,
    XmlNodeType_Element = 1,
    XmlNodeType_Attribute = 2,
    XmlNodeType_Text = 3,
    XmlNodeType_CDATA = 4,
    XmlNodeType_ProcessingInstruction = 7,
    XmlNodeType_Comment = 8,
    XmlNodeType_DocumentType = 10,
    XmlNodeType_Whitespace = 13,
    XmlNodeType_EndElement = 15,
    XmlNodeType_XmlDeclaration = 17,
};

enum XmlReaderProperty {
    XmlReaderProperty_MultiLanguage = 0,
    XmlReaderProperty_ConformanceLevel = 1,
    XmlReaderProperty_RandomAccess = 2,
    XmlReaderProperty_XmlResolver = 3,
    XmlReaderProperty_DtdProcessing = 4,
    XmlReaderProperty_ReadState = 5,
    XmlReaderProperty_MaxElementDepth = 6,
    XmlReaderProperty_MaxEntityExpansion = 7,
};

enum DtdProcessing {
    DtdProcessing_Prohibit = 0,
    DtdProcessing_Parse = 1,
};

enum XmlWriterProperty {
    XmlWriterProperty_MultiLanguage = 0,
    XmlWriterProperty_Indent = 1,
    XmlWriterProperty_ByteOrderMark = 2,
    XmlWriterProperty_OmitXmlDeclaration = 3,
    XmlWriterProperty_ConformanceLevel = 4,
};

enum XmlStandalone {
    XmlStandalone_Omit = 0,
    XmlStandalone_Yes = 1,
    XmlStandalone_No = 2,
};

inline constexpr IID IID_IXmlReader = {
    0x7279FC81, 0x709D, 0x4095, {0xB6, 0x3D, 0x69, 0xFE, 0x4B, 0x0D, 0x90, 0x30}};
inline constexpr IID IID_IXmlWriter = {
    0x7279FC88, 0x709D, 0x4095, {0xB6, 0x3D, 0x69, 0xFE, 0x4B, 0x0D, 0x90, 0x30}};

class IXmlReader : public IUnknown {
public:
    // A stream (anything answering IID_ISequentialStream), or null to let go of the
    // current one. Reading starts at the first Read. E_NOINTERFACE for other objects.
    virtual HRESULT SetInput(IUnknown* pInput) = 0;
    // XmlReaderProperty_DtdProcessing only: DtdProcessing_Prohibit is accepted,
    // DtdProcessing_Parse gives E_NOTIMPL; other properties E_NOTIMPL.
    virtual HRESULT GetProperty(UINT nProperty, LONG_PTR* ppValue) = 0;
    virtual HRESULT SetProperty(UINT nProperty, LONG_PTR pValue) = 0;
    // E_UNEXPECTED without input.
    virtual HRESULT Read(XmlNodeType* pNodeType) = 0;
    virtual HRESULT GetNodeType(XmlNodeType* pNodeType) = 0;
    virtual HRESULT MoveToFirstAttribute() = 0;
    virtual HRESULT MoveToNextAttribute() = 0;
    virtual HRESULT MoveToElement() = 0;
    virtual HRESULT GetQualifiedName(LPCWSTR* ppwszQualifiedName, UINT* pcwchQualifiedName) = 0;
    virtual HRESULT GetLocalName(LPCWSTR* ppwszLocalName, UINT* pcwchLocalName) = 0;
    virtual HRESULT GetPrefix(LPCWSTR* ppwszPrefix, UINT* pcwchPrefix) = 0;
    virtual HRESULT GetValue(LPCWSTR* ppwszValue, UINT* pcwchValue) = 0;
    // TRUE for an attribute that comes from a DTD default (never, with DTDs prohibited).
    virtual BOOL IsDefault() = 0;
    // TRUE for an element written as an empty-element tag (<a/>); no end element follows.
    virtual BOOL IsEmptyElement() = 0;
    virtual BOOL IsEOF() = 0;

protected:
    ~IXmlReader() = default;
};

class IXmlWriter : public IUnknown {
public:
    // A stream, or null. The previous output first receives what is still buffered.
    virtual HRESULT SetOutput(IUnknown* pOutput) = 0;
    // XmlWriterProperty_Indent (TRUE/FALSE); other properties E_NOTIMPL.
    virtual HRESULT GetProperty(UINT nProperty, LONG_PTR* ppValue) = 0;
    virtual HRESULT SetProperty(UINT nProperty, LONG_PTR pValue) = 0;
    // Prefix and namespace URI may be null or empty.
    virtual HRESULT WriteAttributeString(LPCWSTR pwszPrefix, LPCWSTR pwszLocalName, LPCWSTR pwszNamespaceUri,
                                         LPCWSTR pwszValue) = 0;
    virtual HRESULT WriteComment(LPCWSTR pwszComment) = 0;
    // Closes every open element.
    virtual HRESULT WriteEndDocument() = 0;
    // Closes the current element, as <a/> when it has no content.
    virtual HRESULT WriteEndElement() = 0;
    // Closes the current element with a separate end tag, always.
    virtual HRESULT WriteFullEndElement() = 0;
    // Writes <?xml version="1.0" encoding="UTF-8"?> with the standalone pseudo-attribute
    // unless XmlStandalone_Omit.
    virtual HRESULT WriteStartDocument(XmlStandalone standalone) = 0;
    virtual HRESULT WriteStartElement(LPCWSTR pwszPrefix, LPCWSTR pwszLocalName,
                                      LPCWSTR pwszNamespaceUri) = 0;
    virtual HRESULT WriteString(LPCWSTR pwszText) = 0;
    virtual HRESULT Flush() = 0;

protected:
    ~IXmlWriter() = default;
};

struct IMalloc;

// riid IID_IXmlReader / IID_IXmlWriter (IID_IUnknown too); pMalloc is not used and
// may be null. E_NOINTERFACE for other interfaces, E_INVALIDARG for a null ppvObject.
HRESULT CreateXmlReader(REFIID riid, void** ppvObject, IMalloc* pMalloc);
HRESULT CreateXmlWriter(REFIID riid, void** ppvObject, IMalloc* pMalloc);
