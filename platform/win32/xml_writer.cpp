/*
 * Implements the IXmlWriter interface on top of libxml2's text writer, producing UTF-8 XML on an
 * ISequentialStream. SetOutput must come first: it wraps the stream in a libxml2 output buffer
 * whose write callback, TakeOutput, collects bytes in pending_, and PassOn hands them to the
 * stream once 64 KiB gather, or on Flush and Close. Each Write method follows one path: Ready
 * checks the writer state, any wide arguments are checked and converted to UTF-8, the element
 * bookkeeping (depth_, inStartTag_, attributes_, rootWritten_) refuses what would not be
 * well-formed, and Done turns the libxml2 result into an HRESULT. The first failure, from libxml2
 * or from the stream, is kept in failure_ and returned by later calls until a new output is set.
 */
#include "platform/text/utf.h"
#include "platform/win32/com_object.h"
#include "platform/win32/xml_libxml.h"
#include "platform/win32/xml_lite.h"

#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// libxml2 hands its output over in chunks; past this much the writer passes it on to
// the stream without waiting for Flush.
constexpr std::size_t kPassOnThreshold = 64 * 1024;

// The pointer stays valid only while text is unchanged.
const xmlChar* Xml(const std::string& text) {
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

// Rejects the UTF-16 units XML 1.0 forbids outright: C0 controls other than tab, LF and CR, plus
// U+FFFE and U+FFFF. Surrogates pass here and are checked as pairs by the UTF-8 conversion, so
// "a\x01" fails here while an unpaired U+D800 fails in KxUtf16ToUtf8.
bool IsXmlCharacters(std::u16string_view text) {
    for (const char16_t c : text) {
        if ((c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF) {
            return false;
        }
    }
    return true;
}

// Text for the document: S_OK with its UTF-8 form, or the reason it cannot be written.
HRESULT TextToUtf8(LPCWSTR text, std::string& out) {
    // A null pointer counts as empty text, so a null namespace URI or value is written as nothing.
    const std::u16string_view wide = text != nullptr ? std::u16string_view(text) : std::u16string_view();
    if (!IsXmlCharacters(wide) || !KxUtf16ToUtf8(wide, out)) {
        return WC_E_XMLCHARACTER;
    }
    return S_OK;
}

// An optional name (prefix) may be null or empty; a required one must be an NCName.
HRESULT NameToUtf8(LPCWSTR name, bool required, std::string& out) {
    // Cleared first so an absent optional name leaves out empty, which callers read as no prefix.
    out.clear();
    if (name == nullptr || *name == u'\0') {
        return required ? WC_E_NAMECHARACTER : S_OK;
    }
    // xmlValidateNCName returns 0 only for a valid name; NCNames hold no colon, so a local name
    // like "a:b" is refused and the prefix must be passed on its own.
    if (!KxUtf16ToUtf8(name, out) || xmlValidateNCName(Xml(out), 0) != 0) {
        return WC_E_NAMECHARACTER;
    }
    return S_OK;
}

// Holds one libxml2 writer per output; outside SetOutput, writer_ and output_ are either both null
// or both set.
class XmlWriter final : public KxComObject<IXmlWriter, IID_IXmlWriter> {
public:
    // The stream is queried before Close, so an unusable output returns its error and leaves the
    // current output in place; a null output only closes the current one. Indenting carries over
    // because Close does not reset indent_.
    HRESULT SetOutput(IUnknown* pOutput) override {
        const KxLibxmlErrorScope quiet(nullptr, nullptr);
        ISequentialStream* stream = nullptr;
        if (pOutput != nullptr) {
            const HRESULT hr = KxQuerySequentialStream(pOutput, &stream);
            if (FAILED(hr)) {
                return hr;
            }
        }
        Close();
        if (stream == nullptr) {
            return S_OK;
        }
        // Set before the buffer exists because TakeOutput, called by libxml2 with this object,
        // passes data on through output_.
        output_ = stream;
        xmlOutputBufferPtr buffer = xmlOutputBufferCreateIO(TakeOutput, CloseOutput, this, nullptr);
        if (buffer != nullptr) {
            writer_ = xmlNewTextWriter(buffer);
            if (writer_ == nullptr) {
                // No writer adopted the buffer, so it is closed here; CloseOutput leaves the
                // stream alone and Close below releases it.
                xmlOutputBufferClose(buffer);
            }
        }
        if (writer_ == nullptr) {
            Close();
            return E_OUTOFMEMORY;
        }
        ApplyIndent();
        return S_OK;
    }

    // Only Indent is known; it can be read before any output is set.
    HRESULT GetProperty(UINT nProperty, LONG_PTR* ppValue) override {
        if (ppValue == nullptr) {
            return E_INVALIDARG;
        }
        if (nProperty != XmlWriterProperty_Indent) {
            return E_NOTIMPL;
        }
        *ppValue = indent_ ? TRUE : FALSE;
        return S_OK;
    }

    // Any nonzero value turns indenting on; the setting is kept and applied to each writer
    // SetOutput creates.
    HRESULT SetProperty(UINT nProperty, LONG_PTR pValue) override {
        if (nProperty != XmlWriterProperty_Indent) {
            return E_NOTIMPL;
        }
        indent_ = pValue != FALSE;
        ApplyIndent();
        return S_OK;
    }

    HRESULT WriteAttributeString(LPCWSTR pwszPrefix, LPCWSTR pwszLocalName, LPCWSTR pwszNamespaceUri,
                                 LPCWSTR pwszValue) override {
        const KxLibxmlErrorScope quiet(nullptr, nullptr);
        HRESULT hr = Ready();
        if (FAILED(hr)) {
            return hr;
        }
        // Attributes belong to the start tag just opened; after any content or end tag they are
        // refused.
        if (!inStartTag_) {
            return WR_E_INVALIDACTION;
        }
        std::string prefix, name, uri, value;
        if (FAILED(hr = NameToUtf8(pwszPrefix, false, prefix)) ||
            FAILED(hr = NameToUtf8(pwszLocalName, true, name)) ||
            FAILED(hr = TextToUtf8(pwszNamespaceUri, uri)) || FAILED(hr = TextToUtf8(pwszValue, value))) {
            return hr;
        }
        // Duplicates are found by the prefix:name text, so p:a and q:a may both appear, while a
        // second plain a is refused before libxml2 sees it.
        const std::string qualified = prefix.empty() ? name : prefix + ":" + name;
        for (const std::string& existing : attributes_) {
            if (existing == qualified) {
                return WR_E_INVALIDACTION;
            }
        }
        attributes_.push_back(qualified);
        // Null is passed for an empty prefix or URI so libxml2 writes a plain name with no
        // namespace.
        return Done(xmlTextWriterWriteAttributeNS(writer_, prefix.empty() ? nullptr : Xml(prefix), Xml(name),
                                                  uri.empty() ? nullptr : Xml(uri), Xml(value)));
    }

    HRESULT WriteComment(LPCWSTR pwszComment) override {
        const KxLibxmlErrorScope quiet(nullptr, nullptr);
        HRESULT hr = Ready();
        if (FAILED(hr)) {
            return hr;
        }
        std::string comment;
        if (FAILED(hr = TextToUtf8(pwszComment, comment))) {
            return hr;
        }
        // A comment cannot hold "--" nor end in '-': the result would not be XML.
        if (comment.find("--") != std::string::npos || (!comment.empty() && comment.back() == '-')) {
            return E_INVALIDARG;
        }
        // A comment is content, so the open start tag ends and later attributes are refused.
        EndStartTag();
        return Done(xmlTextWriterWriteComment(writer_, Xml(comment)));
    }

    HRESULT WriteEndDocument() override {
        const KxLibxmlErrorScope quiet(nullptr, nullptr);
        const HRESULT hr = Ready();
        if (FAILED(hr)) {
            return hr;
        }
        // Afterwards Ready refuses every write with WR_E_INVALIDACTION; libxml2 closes any
        // elements still open, so the depth drops to zero.
        ended_ = true;
        inStartTag_ = false;
        depth_ = 0;
        return Done(xmlTextWriterEndDocument(writer_));
    }

    // The short form lets libxml2 write an empty element as <a/>; the full form always writes
    // <a></a>.
    HRESULT WriteEndElement() override { return EndElement(false); }
    HRESULT WriteFullEndElement() override { return EndElement(true); }

    HRESULT WriteStartDocument(XmlStandalone standalone) override {
        const KxLibxmlErrorScope quiet(nullptr, nullptr);
        const HRESULT hr = Ready();
        if (FAILED(hr)) {
            return hr;
        }
        // The declaration may only come first: Done sets written_ on any call that reached
        // libxml2, this one included, so a second call is refused too.
        if (written_) {
            return WR_E_INVALIDACTION;
        }
        const char* standaloneText = nullptr;
        if (standalone == XmlStandalone_Yes) {
            standaloneText = "yes";
        } else if (standalone == XmlStandalone_No) {
            standaloneText = "no";
        } else if (standalone != XmlStandalone_Omit) {
            return E_INVALIDARG;
        }
        return Done(xmlTextWriterStartDocument(writer_, "1.0", "UTF-8", standaloneText));
    }

    HRESULT WriteStartElement(LPCWSTR pwszPrefix, LPCWSTR pwszLocalName, LPCWSTR pwszNamespaceUri) override {
        const KxLibxmlErrorScope quiet(nullptr, nullptr);
        HRESULT hr = Ready();
        if (FAILED(hr)) {
            return hr;
        }
        // Only one root: once it has closed, depth_ is back to zero and another top-level element
        // is refused.
        if (depth_ == 0 && rootWritten_) {
            return WR_E_INVALIDACTION;
        }
        std::string prefix, name, uri;
        if (FAILED(hr = NameToUtf8(pwszPrefix, false, prefix)) ||
            FAILED(hr = NameToUtf8(pwszLocalName, true, name)) ||
            FAILED(hr = TextToUtf8(pwszNamespaceUri, uri))) {
            return hr;
        }
        // The new element's start tag is now the open one; its parent's attribute names are
        // forgotten, since libxml2 closes that tag itself.
        ++depth_;
        rootWritten_ = true;
        inStartTag_ = true;
        attributes_.clear();
        return Done(xmlTextWriterStartElementNS(writer_, prefix.empty() ? nullptr : Xml(prefix), Xml(name),
                                                uri.empty() ? nullptr : Xml(uri)));
    }

    HRESULT WriteString(LPCWSTR pwszText) override {
        const KxLibxmlErrorScope quiet(nullptr, nullptr);
        HRESULT hr = Ready();
        if (FAILED(hr)) {
            return hr;
        }
        // Text is refused outside the root element, before it and after it.
        if (depth_ == 0) {
            return WR_E_INVALIDACTION;
        }
        std::string text;
        if (FAILED(hr = TextToUtf8(pwszText, text))) {
            return hr;
        }
        EndStartTag();
        return Done(xmlTextWriterWriteString(writer_, Xml(text)));
    }

    HRESULT Flush() override {
        const KxLibxmlErrorScope quiet(nullptr, nullptr);
        if (writer_ == nullptr) {
            return E_UNEXPECTED;
        }
        // failure_ is checked again after the flush because xmlTextWriterFlush runs TakeOutput,
        // whose PassOn may already have stored the stream's own HRESULT, which E_FAIL must not
        // replace.
        if (SUCCEEDED(failure_) && xmlTextWriterFlush(writer_) < 0 && SUCCEEDED(failure_)) {
            failure_ = E_FAIL;
        }
        PassOn();
        return failure_;
    }

    // Bytes collect in pending_ and go to the stream once 65536 or more are held: one 70000-byte
    // chunk passes on at once, two 40000-byte chunks pass on at the second.
    static int TakeOutput(void* context, const char* buffer, int len) {
        auto* self = static_cast<XmlWriter*>(context);
        if (SUCCEEDED(self->failure_)) {
            self->pending_.append(buffer, static_cast<std::size_t>(len));
            if (self->pending_.size() >= kPassOnThreshold) {
                self->PassOn();
            }
        }
        // Taken even after a stream failure: libxml2 would only print its own report;
        // the failure is returned by the next call instead.
        return len;
    }

    // The stream reference belongs to output_ and is released by Close, not here.
    static int CloseOutput(void*) { return 0; }

private:
    // Close here sends any buffered output to the stream before the object goes.
    ~XmlWriter() { Close(); }

    void ApplyIndent() {
        const KxLibxmlErrorScope quiet(nullptr, nullptr);
        if (writer_ != nullptr) {
            xmlTextWriterSetIndent(writer_, indent_ ? 1 : 0);
            xmlTextWriterSetIndentString(writer_, reinterpret_cast<const xmlChar*>("  "));
        }
    }

    // What is still buffered goes to the stream before the stream is let go.
    void Close() {
        const KxLibxmlErrorScope quiet(nullptr, nullptr);
        if (writer_ != nullptr) {
            // Freeing the writer may flush libxml2's last bytes through TakeOutput into pending_,
            // which is why it comes before PassOn.
            xmlFreeTextWriter(writer_);
            writer_ = nullptr;
        }
        PassOn();
        if (output_ != nullptr) {
            output_->Release();
            output_ = nullptr;
        }
        pending_.clear();
        // The stored failure is cleared too, so the next output starts fresh.
        failure_ = S_OK;
        written_ = ended_ = rootWritten_ = inStartTag_ = false;
        depth_ = 0;
        attributes_.clear();
    }

    // Writes pending_ in pieces of at most ULONG_MAX bytes, the most one Write call takes; the
    // loop stops at the first failed Write, whose HRESULT stays in failure_. pending_ is emptied
    // either way.
    void PassOn() {
        if (output_ != nullptr && SUCCEEDED(failure_) && !pending_.empty()) {
            std::string_view rest = pending_;
            while (!rest.empty() && SUCCEEDED(failure_)) {
                const auto chunk = static_cast<ULONG>(std::min<std::size_t>(rest.size(), ULONG_MAX));
                ULONG written = 0;
                failure_ = output_->Write(rest.data(), chunk, &written);
                rest.remove_prefix(chunk);
            }
        }
        pending_.clear();
    }

    // Order matters: a missing output outranks a stored failure, which outranks a finished
    // document.
    HRESULT Ready() const {
        if (writer_ == nullptr) {
            return E_UNEXPECTED;
        }
        if (FAILED(failure_)) {
            return failure_;
        }
        return ended_ ? WR_E_INVALIDACTION : S_OK;
    }

    // Called by anything that puts content or an end tag after a start tag.
    void EndStartTag() {
        inStartTag_ = false;
        attributes_.clear();
    }

    HRESULT EndElement(bool full) {
        const KxLibxmlErrorScope quiet(nullptr, nullptr);
        const HRESULT hr = Ready();
        if (FAILED(hr)) {
            return hr;
        }
        // An end without an open element is refused here so libxml2 never sees it.
        if (depth_ == 0) {
            return WR_E_INVALIDACTION;
        }
        --depth_;
        EndStartTag();
        return Done(full ? xmlTextWriterFullEndElement(writer_) : xmlTextWriterEndElement(writer_));
    }

    // The states libxml2 refuses are refused above; a failure left here is final.
    HRESULT Done(int rc) {
        // Set on every call that reached libxml2, failed or not. A failure the stream stored
        // during the call, through TakeOutput, is returned in place of rc.
        written_ = true;
        if (FAILED(failure_)) {
            return failure_;
        }
        if (rc < 0) {
            failure_ = E_FAIL;
            return failure_;
        }
        return S_OK;
    }

    ISequentialStream* output_ = nullptr;
    xmlTextWriterPtr writer_ = nullptr;
    bool indent_ = false;
    HRESULT failure_ = S_OK;
    std::string pending_;
    bool written_ = false;
    bool ended_ = false;
    bool rootWritten_ = false;
    bool inStartTag_ = false;
    int depth_ = 0;
    std::vector<std::string> attributes_;
};

} // namespace

// pMalloc is ignored. ppvObject is nulled first so each early failure leaves it null.
HRESULT CreateXmlWriter(REFIID riid, void** ppvObject, IMalloc* pMalloc) {
    UNREFERENCED_PARAMETER(pMalloc);
    if (ppvObject == nullptr) {
        return E_INVALIDARG;
    }
    *ppvObject = nullptr;
    // libxml2 is set up before any writer can call it.
    KxInitializeLibxml();
    auto* writer = new (std::nothrow) XmlWriter();
    if (writer == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = writer->QueryInterface(riid, ppvObject);
    // QueryInterface has added the caller's reference; this Release gives up the one held here, so
    // a failed query lets the new object go.
    writer->Release();
    return hr;
}
