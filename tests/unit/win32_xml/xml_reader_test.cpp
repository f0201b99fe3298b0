/*
 * Checks the XML reader: each test creates one reader with DTD processing prohibited, feeds it
 * documents through MemoryStream, and flattens the nodes into Node records compared with expected
 * lists. ReadAll walks Read and, on each node, its attributes, checking names, lengths, emptiness
 * and the return to the element as it goes. TearDown releases the reader before checking that the
 * stream's reference count is back to one. Any reference the reader kept therefore shows up as a
 * failure.
 */
#include "platform/win32/xml_lite.h"

#include "tests/unit/win32_xml/win32_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kalix::testing {
namespace {

// `attributes` lists the attributes in the order the reader reports them.
struct Node {
    XmlNodeType type;
    std::string name;
    std::string value;
    std::string attributes; // "prefix:name=value;" per attribute; prefix only when present
    bool empty = false;

    bool operator==(const Node&) const = default;
};

// gtest finds PrintTo by argument-dependent lookup in this namespace and uses it to print a Node
// when a comparison fails.
void PrintTo(const Node& node, std::ostream* os) {
    *os << "{" << node.type << ", '" << node.name << "', '" << node.value << "', [" << node.attributes << "]"
        << (node.empty ? ", empty" : "") << "}";
}

class ReaderTest : public ::testing::Test {
protected:
    // Every test starts with DTDs prohibited; UsageErrors reads the setting back.
    void SetUp() override {
        ASSERT_EQ(CreateXmlReader(IID_IXmlReader, reinterpret_cast<void**>(&reader_), nullptr), S_OK);
        ASSERT_EQ(reader_->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit), S_OK);
    }

    // The reader is released first so that only the test's own reference to the stream should
    // remain.
    void TearDown() override {
        reader_.Release();
        if (stream_ != nullptr) {
            EXPECT_EQ(stream_->References(), 1u) << "the reader kept a reference to its stream";
        }
    }

    // The reader lets go of the previous stream before it is destroyed.
    void Input(const std::string& document) {
        // If SetInput fails, the assertion returns before the move and the previous stream_ stays
        // in place.
        auto stream = std::make_unique<MemoryStream>(document);
        ASSERT_EQ(reader_->SetInput(stream.get()), S_OK);
        stream_ = std::move(stream);
    }

    // A member-function pointer lets one helper serve GetPrefix, GetLocalName, GetQualifiedName
    // and GetValue. The reported length must equal the length of the null-terminated text.
    std::string Get(HRESULT (IXmlReader::*get)(LPCWSTR*, UINT*)) {
        LPCWSTR text = nullptr;
        UINT length = 0;
        EXPECT_EQ((reader_.p->*get)(&text, &length), S_OK);
        const std::string narrow = Narrow(text);
        EXPECT_EQ(length, std::u16string_view(text).size());
        return narrow;
    }

    // The qualified name must be prefix:local when there is a prefix, such as "q" and "rate"
    // giving "q:rate", and the bare local name otherwise.
    std::string QualifiedOrLocal() {
        const std::string prefix = Get(&IXmlReader::GetPrefix);
        const std::string local = Get(&IXmlReader::GetLocalName);
        EXPECT_EQ(Get(&IXmlReader::GetQualifiedName), prefix.empty() ? local : prefix + ":" + local);
        return prefix.empty() ? local : prefix + ":" + local;
    }

    // Every node up to the end or the first failure, which lands in `result`.
    std::vector<Node> ReadAll(HRESULT& result) {
        std::vector<Node> nodes;
        XmlNodeType type;
        // The loop ends on S_FALSE at the end of the document or on the first failure; either one
        // is left in `result`.
        while ((result = reader_->Read(&type)) == S_OK) {
            Node node{type, QualifiedOrLocal(), Get(&IXmlReader::GetValue), "",
                      reader_->IsEmptyElement() != FALSE};
            for (HRESULT hr = reader_->MoveToFirstAttribute(); hr == S_OK;
                 hr = reader_->MoveToNextAttribute()) {
                XmlNodeType attributeType;
                EXPECT_EQ(reader_->GetNodeType(&attributeType), S_OK);
                EXPECT_EQ(attributeType, XmlNodeType_Attribute);
                EXPECT_EQ(reader_->IsEmptyElement() != FALSE, node.empty)
                    << "emptiness seen from an attribute";
                EXPECT_FALSE(reader_->IsDefault());
                node.attributes += QualifiedOrLocal() + "=" + Get(&IXmlReader::GetValue) + ";";
            }
            // Attribute moves change the position, so MoveToElement must bring the reader back to
            // the same node type; this is only checked when there were attributes.
            if (!node.attributes.empty()) {
                EXPECT_EQ(reader_->MoveToElement(), S_OK);
                XmlNodeType back;
                reader_->GetNodeType(&back);
                EXPECT_EQ(back, type);
            }
            nodes.push_back(node);
        }
        // A clean end leaves the node type at None and IsEOF true.
        if (result == S_FALSE) {
            EXPECT_EQ(type, XmlNodeType_None);
            EXPECT_TRUE(reader_->IsEOF());
        }
        return nodes;
    }

    CComPtr<IXmlReader> reader_;
    std::unique_ptr<MemoryStream> stream_;
};

TEST_F(ReaderTest, ReportsEveryNodeKindWithNamesValuesAndAttributes) {
    Input("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
          "<!--top-->\n"
          "<?target some data?>\n"
          "<device name=\"KALIX16\" xmlns:q=\"urn:q\" q:rate='48000'>\n"
          "  <port id=\"0\" volume=\"&lt;&amp;&#65;\"/>\n"
          "  <text>one &amp; two<![CDATA[<raw>]]></text>\n"
          "  <q:port id=\"1\"></q:port>\n"
          "</device>\n");
    HRESULT result;
    const std::vector<Node> nodes = ReadAll(result);
    EXPECT_EQ(result, S_FALSE);
    // The xmlns:q declaration comes before `name` although it is written later in the source.
    // Entities are decoded, so &lt;&amp;&#65; becomes "<&A". Whitespace between elements arrives
    // as its own nodes. The self-closing port is marked empty and has no EndElement. Text and
    // CDATA are separate nodes.
    const std::vector<Node> expected = {
        {XmlNodeType_XmlDeclaration, "xml", "", "version=1.0;encoding=UTF-8;standalone=yes;"},
        {XmlNodeType_Comment, "", "top", ""},
        {XmlNodeType_ProcessingInstruction, "target", "some data", ""},
        {XmlNodeType_Element, "device", "", "xmlns:q=urn:q;name=KALIX16;q:rate=48000;"},
        {XmlNodeType_Whitespace, "", "\n  ", ""},
        {XmlNodeType_Element, "port", "", "id=0;volume=<&A;", true},
        {XmlNodeType_Whitespace, "", "\n  ", ""},
        {XmlNodeType_Element, "text", "", ""},
        {XmlNodeType_Text, "", "one & two", ""},
        {XmlNodeType_CDATA, "", "<raw>", ""},
        {XmlNodeType_EndElement, "text", "", ""},
        {XmlNodeType_Whitespace, "", "\n  ", ""},
        {XmlNodeType_Element, "q:port", "", "id=1;"},
        {XmlNodeType_EndElement, "q:port", "", ""},
        {XmlNodeType_Whitespace, "", "\n", ""},
        {XmlNodeType_EndElement, "device", "", ""},
    };
    EXPECT_EQ(nodes, expected);
}

TEST_F(ReaderTest, DeclarationCarriesOnlyWhatItSays) {
    Input("<?xml version='1.0'?><a/>");
    HRESULT result;
    const std::vector<Node> nodes = ReadAll(result);
    ASSERT_EQ(nodes.size(), 2u);
    // Only the version attribute appears, because the declaration names nothing else.
    EXPECT_EQ(nodes[0], (Node{XmlNodeType_XmlDeclaration, "xml", "", "version=1.0;"}));
    EXPECT_EQ(nodes[1], (Node{XmlNodeType_Element, "a", "", "", true}));
}

TEST_F(ReaderTest, DocumentWithoutDeclarationStartsWithItsFirstNode) {
    // With no declaration, the bytes are read as UTF-8, and the three nodes are the element, its
    // text and the end element.
    Input("<a>\xC3\xA9</a>");
    HRESULT result;
    const std::vector<Node> nodes = ReadAll(result);
    EXPECT_EQ(result, S_FALSE);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].type, XmlNodeType_Element);
    EXPECT_EQ(nodes[1], (Node{XmlNodeType_Text, "", "\xC3\xA9", ""}));
}

TEST_F(ReaderTest, AttributeMovesStopAtTheEndAndOnlyOnElements) {
    Input("<a x='1'>t</a>");
    XmlNodeType type;
    ASSERT_EQ(reader_->Read(&type), S_OK);
    // On the element itself, MoveToNextAttribute does not step to the first attribute; only
    // MoveToFirstAttribute does.
    EXPECT_EQ(reader_->MoveToNextAttribute(), S_FALSE) << "next attribute before the first";
    ASSERT_EQ(reader_->MoveToFirstAttribute(), S_OK);
    EXPECT_EQ(reader_->MoveToNextAttribute(), S_FALSE);
    EXPECT_EQ(Get(&IXmlReader::GetLocalName), "x") << "a failed move leaves the position";
    ASSERT_EQ(reader_->Read(&type), S_OK);
    EXPECT_EQ(type, XmlNodeType_Text);
    // A text node has no attributes, and since it is not on an attribute, MoveToElement has
    // nowhere to return from.
    EXPECT_EQ(reader_->MoveToFirstAttribute(), S_FALSE);
    EXPECT_EQ(reader_->MoveToElement(), S_FALSE);
}

// Every refusal is final: later reads return the same failure.
TEST_F(ReaderTest, RefusedDocuments) {
    // The same reader is used for every row; Input hands it a new stream each time.
    const struct {
        const char* what;
        std::string document;
        HRESULT expected;
    } cases[] = {
        {"DOCTYPE", "<!DOCTYPE a><a/>", WC_E_DTDPROHIBITED},
        {"DOCTYPE after the declaration", "<?xml version='1.0'?><!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
         WC_E_DTDPROHIBITED},
        {"external DTD", "<!DOCTYPE a SYSTEM \"/etc/passwd\"><a/>", WC_E_DTDPROHIBITED},
        {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
         WC_E_DTDPROHIBITED},
        {"undeclared entity", "<a>&e;</a>", WC_E_UNDECLAREDENTITY},
        {"undeclared entity in an attribute", "<a b='&e;'/>", WC_E_UNDECLAREDENTITY},
        {"empty", "", WC_E_SYNTAX},
        {"not XML", "sample_rate=44100\n", WC_E_SYNTAX},
        {"binary", std::string("\x00\x01\xFF\xFE\x80", 5), WC_E_SYNTAX},
        {"truncated in a tag", "<device name=\"KAL", WC_E_SYNTAX},
        {"truncated in content", "<device><port id='1'>", WC_E_SYNTAX},
        {"mismatched end", "<a></b>", WC_E_SYNTAX},
        {"two roots", "<a/><b/>", WC_E_SYNTAX},
        {"duplicate attribute", "<a x='1' x='2'/>", WC_E_SYNTAX},
        {"bad UTF-8", "<a>\xC3\x28</a>", WC_E_XMLCHARACTER},
        {"unknown encoding", "<?xml version='1.0' encoding='no-such-code'?><a/>", MX_E_ENCODING},
        {"bad character reference", "<a>&#1;</a>", WC_E_XMLCHARACTER},
        {"undeclared prefix", "<q:a/>", WC_E_SYNTAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Input(c.document);
        HRESULT result;
        ReadAll(result);
        EXPECT_EQ(result, c.expected) << std::hex << result;
        // Preset to Element so the test sees the repeated read reset the type to None. IsEOF
        // staying false tells a refusal apart from a clean end.
        XmlNodeType type = XmlNodeType_Element;
        EXPECT_EQ(reader_->Read(&type), c.expected);
        EXPECT_EQ(type, XmlNodeType_None);
        EXPECT_FALSE(reader_->IsEOF());
    }
}

TEST_F(ReaderTest, LongAttributeValuesAreReadWholeUpToTheParserLimit) {
    // 1 << 20 is 1,048,576 characters, and that value is read whole. The 10,000,001-character
    // value is refused as a syntax error.
    const std::string value(1 << 20, 'v');
    Input("<a x='" + value + "'/>");
    HRESULT result;
    const std::vector<Node> nodes = ReadAll(result);
    EXPECT_EQ(result, S_FALSE);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].attributes, "x=" + value + ";");

    Input("<a x='" + std::string(10'000'001, 'v') + "'/>");
    ReadAll(result);
    EXPECT_EQ(result, WC_E_SYNTAX);
}

TEST_F(ReaderTest, StreamFailureIsReturnedAsItIs) {
    Input("<device name='KALIX16'>" + std::string(5000, ' ') + "</device>");
    // The limit falls inside the 5000 spaces, before the end tag. The stream's own code must come
    // back unchanged rather than as a syntax error.
    stream_->failAfter = 3000;
    stream_->failure = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    HRESULT result;
    ReadAll(result);
    EXPECT_EQ(result, HRESULT_FROM_WIN32(ERROR_READ_FAULT));
}

TEST_F(ReaderTest, UsageErrors) {
    XmlNodeType type;
    // Read before any SetInput is a usage error.
    EXPECT_EQ(reader_->Read(&type), E_UNEXPECTED) << "no input";
    // Only DtdProcessing_Prohibit is accepted; other values and properties are not implemented.
    EXPECT_EQ(reader_->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Parse), E_NOTIMPL);
    EXPECT_EQ(reader_->SetProperty(XmlReaderProperty_MaxElementDepth, 10), E_NOTIMPL);
    LONG_PTR dtd = -1;
    EXPECT_EQ(reader_->GetProperty(XmlReaderProperty_DtdProcessing, &dtd), S_OK);
    EXPECT_EQ(dtd, DtdProcessing_Prohibit);

    CComPtr<IXmlReader> other;
    ASSERT_EQ(CreateXmlReader(IID_IXmlReader, reinterpret_cast<void**>(&other), nullptr), S_OK);
    // A reader object does not offer a stream interface, so it cannot be used as input.
    EXPECT_EQ(reader_->SetInput(other), E_NOINTERFACE) << "a reader is no stream";
    void* writer = reinterpret_cast<void*>(1);
    // Asking for the writer interface fails and clears the out pointer, which was preset to
    // non-null.
    EXPECT_EQ(CreateXmlReader(IID_IXmlWriter, &writer, nullptr), E_NOINTERFACE);
    EXPECT_EQ(writer, nullptr);

    Input("<a/>");
    // A null input releases the stream, leaving the reader with no input, as at the start.
    ASSERT_EQ(reader_->SetInput(nullptr), S_OK);
    EXPECT_EQ(stream_->References(), 1u) << "SetInput(null) lets go of the stream";
    EXPECT_EQ(reader_->Read(&type), E_UNEXPECTED);
}

} // namespace
} // namespace kalix::testing
