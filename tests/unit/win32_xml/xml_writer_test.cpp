/*
 * Tests an IXmlWriter implementation by attaching it to an in-memory stream, driving write calls
 * and comparing the exact UTF-8 bytes the stream received. The fixture gives each test a fresh
 * writer already bound to its MemoryStream, and on teardown it checks that releasing the writer
 * also gave back the writer's hold on the stream. The tests cover indentation and escaping, the
 * two ways of closing an element, and refused calls that must leave the output well-formed. They
 * also cover a stream error that sticks, when buffered output reaches the stream (on Flush, once
 * large, or on release) and a writer with no output.
 */
#include "platform/win32/xml_lite.h"

#include "tests/unit/win32_xml/win32_test_support.h"

#include <gtest/gtest.h>

namespace kalix::testing {
namespace {

// Each TEST_F gets its own instance, so the writer and stream never carry state from one test into
// the next.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT failing in SetUp skips the test body, so every test may assume a working
        // writer bound to stream_.
        ASSERT_EQ(CreateXmlWriter(IID_IXmlWriter, reinterpret_cast<void**>(&writer_), nullptr), S_OK);
        ASSERT_EQ(writer_->SetOutput(&stream_), S_OK);
    }

    void TearDown() override {
        writer_.Release();
        // After the writer is gone the count must be back at 1, so any reference the writer took
        // on the stream in SetOutput has to be released when the writer is destroyed.
        EXPECT_EQ(stream_.References(), 1u) << "the writer kept a reference to its stream";
    }

    // Declared before writer_, so as a member it is destroyed after the writer, which may still
    // touch it on release.
    MemoryStream stream_;
    CComPtr<IXmlWriter> writer_;
};

// The expected text pins the formatting rules: two spaces per nesting level, and attributes escape
// &, <, " and > but leave '. Text escapes only < and &, WriteFullEndElement gives an explicit end
// tag while WriteEndElement gives "/>", and a prefixed element declares its own xmlns.
TEST_F(WriterTest, IndentedDocumentWithCommentsAttributesAndBothEndForms) {
    ASSERT_EQ(writer_->SetProperty(XmlWriterProperty_Indent, TRUE), S_OK);
    ASSERT_EQ(writer_->WriteStartDocument(XmlStandalone_Omit), S_OK);
    ASSERT_EQ(writer_->WriteComment(u"top"), S_OK);
    ASSERT_EQ(writer_->WriteStartElement(nullptr, u"device", nullptr), S_OK);
    ASSERT_EQ(writer_->WriteAttributeString(nullptr, u"name", nullptr, u"K&<\"'>"), S_OK);
    ASSERT_EQ(writer_->WriteComment(u"inner"), S_OK);
    ASSERT_EQ(writer_->WriteStartElement(nullptr, u"port", nullptr), S_OK);
    ASSERT_EQ(writer_->WriteAttributeString(nullptr, u"id", nullptr, u"0"), S_OK);
    ASSERT_EQ(writer_->WriteFullEndElement(), S_OK);
    ASSERT_EQ(writer_->WriteStartElement(u"q", u"port", u"urn:q"), S_OK);
    ASSERT_EQ(writer_->WriteEndElement(), S_OK);
    ASSERT_EQ(writer_->WriteStartElement(nullptr, u"text", nullptr), S_OK);
    // U+00E9 must come out as the two UTF-8 bytes C3 A9 in the expected output.
    ASSERT_EQ(writer_->WriteString(u"a < b & \u00E9"), S_OK);
    // Ends the document with text and device still open, so the writer has to close both itself.
    ASSERT_EQ(writer_->WriteEndDocument(), S_OK);
    // Everything so far sits in the writer's buffer; none of it reaches the stream until Flush.
    EXPECT_EQ(stream_.Written(), "") << "output waits for Flush";
    ASSERT_EQ(writer_->Flush(), S_OK);
    EXPECT_EQ(stream_.Written(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<!--top-->\n"
                                 "<device name=\"K&amp;&lt;&quot;'&gt;\">\n"
                                 "  <!--inner-->\n"
                                 "  <port id=\"0\"></port>\n"
                                 "  <q:port xmlns:q=\"urn:q\"/>\n"
                                 "  <text>a &lt; b &amp; \xC3\xA9</text>\n"
                                 "</device>\n");
}

// Without the indent property only the declaration and the end of the root are followed by a
// newline, and the empty b collapses to "<b/>".
TEST_F(WriterTest, WithoutIndentNodesFollowEachOther) {
    ASSERT_EQ(writer_->WriteStartDocument(XmlStandalone_Yes), S_OK);
    ASSERT_EQ(writer_->WriteStartElement(nullptr, u"a", nullptr), S_OK);
    ASSERT_EQ(writer_->WriteStartElement(nullptr, u"b", nullptr), S_OK);
    ASSERT_EQ(writer_->WriteEndDocument(), S_OK);
    ASSERT_EQ(writer_->Flush(), S_OK);
    EXPECT_EQ(stream_.Written(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<a><b/></a>\n");
}

// A refused call leaves the writer usable and the output well-formed.
TEST_F(WriterTest, RefusedCalls) {
    ASSERT_EQ(writer_->WriteStartDocument(XmlStandalone_Omit), S_OK);
    // Only one declaration per document is accepted.
    EXPECT_EQ(writer_->WriteStartDocument(XmlStandalone_Omit), WR_E_INVALIDACTION);
    EXPECT_EQ(writer_->WriteAttributeString(nullptr, u"x", nullptr, u"1"), WR_E_INVALIDACTION)
        << "no element";
    EXPECT_EQ(writer_->WriteFullEndElement(), WR_E_INVALIDACTION) << "nothing to end";
    EXPECT_EQ(writer_->WriteString(u"text"), WR_E_INVALIDACTION) << "text outside the root";
    // A leading digit, an empty name and a null name all get the same name-character error.
    EXPECT_EQ(writer_->WriteStartElement(nullptr, u"1a", nullptr), WC_E_NAMECHARACTER);
    EXPECT_EQ(writer_->WriteStartElement(nullptr, u"", nullptr), WC_E_NAMECHARACTER);
    EXPECT_EQ(writer_->WriteStartElement(nullptr, nullptr, nullptr), WC_E_NAMECHARACTER);
    // Comments may not contain "--" or end with "-", since either would run into the closing
    // "-->".
    EXPECT_EQ(writer_->WriteComment(u"a--b"), E_INVALIDARG);
    EXPECT_EQ(writer_->WriteComment(u"ends-"), E_INVALIDARG);
    ASSERT_EQ(writer_->WriteStartElement(nullptr, u"a", nullptr), S_OK);
    ASSERT_EQ(writer_->WriteAttributeString(nullptr, u"x", nullptr, u"1"), S_OK);
    // Writing the same attribute name twice on one element is refused, not overwritten.
    EXPECT_EQ(writer_->WriteAttributeString(nullptr, u"x", nullptr, u"2"), WR_E_INVALIDACTION) << "repeated";
    EXPECT_EQ(writer_->WriteAttributeString(nullptr, u"y z", nullptr, u"2"), WC_E_NAMECHARACTER);
    // U+0001 is not an allowed XML 1.0 character, even inside an attribute value.
    EXPECT_EQ(writer_->WriteAttributeString(nullptr, u"y", nullptr, u"\u0001"), WC_E_XMLCHARACTER);
    // A high surrogate with no low surrogate after it cannot be encoded as UTF-8, so the whole
    // string is refused.
    const WCHAR loneSurrogate[] = {u'a', 0xD800, 0};
    EXPECT_EQ(writer_->WriteString(loneSurrogate), WC_E_XMLCHARACTER);
    ASSERT_EQ(writer_->WriteString(u"t"), S_OK);
    // Once the element has content its start tag is closed, so no more attributes can be added.
    EXPECT_EQ(writer_->WriteAttributeString(nullptr, u"y", nullptr, u"2"), WR_E_INVALIDACTION)
        << "after content";
    ASSERT_EQ(writer_->WriteEndElement(), S_OK);
    EXPECT_EQ(writer_->WriteStartElement(nullptr, u"b", nullptr), WR_E_INVALIDACTION) << "second root";
    ASSERT_EQ(writer_->WriteEndDocument(), S_OK);
    EXPECT_EQ(writer_->WriteComment(u"late"), WR_E_INVALIDACTION);
    ASSERT_EQ(writer_->Flush(), S_OK);
    // Only the accepted calls show up: the refused ones wrote nothing, not even partial text.
    EXPECT_EQ(stream_.Written(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a x=\"1\">t</a>\n");
}

// Both write calls succeed because they only fill the buffer; the stream error shows up at the
// first Flush, and from then on every call returns that same HRESULT.
TEST_F(WriterTest, StreamFailureIsFinalAndReturnedAsItIs) {
    // Sets the stream to fail with disk-full once failAfter is reached, so that the first Flush
    // hits the failure.
    stream_.failAfter = 10;
    stream_.failure = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    ASSERT_EQ(writer_->WriteStartDocument(XmlStandalone_Omit), S_OK);
    ASSERT_EQ(writer_->WriteStartElement(nullptr, u"a", nullptr), S_OK);
    EXPECT_EQ(writer_->Flush(), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    EXPECT_EQ(writer_->WriteFullEndElement(), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    EXPECT_EQ(writer_->Flush(), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
}

// 100,000 characters are more than the writer will hold, so some of the output must reach the
// stream before any Flush. The check asks for at least 64 KiB.
TEST_F(WriterTest, LargeOutputReachesTheStreamBeforeFlush) {
    ASSERT_EQ(writer_->WriteStartElement(nullptr, u"a", nullptr), S_OK);
    const std::u16string text(100'000, u'x');
    ASSERT_EQ(writer_->WriteString(text.c_str()), S_OK);
    EXPECT_GE(stream_.Written().size(), 64u * 1024u);
    ASSERT_EQ(writer_->WriteEndDocument(), S_OK);
    ASSERT_EQ(writer_->Flush(), S_OK);
    // No WriteStartDocument here, so the output starts at the root with no declaration.
    EXPECT_EQ(stream_.Written(), "<a>" + std::string(100'000, 'x') + "</a>\n");
}

TEST_F(WriterTest, ReleasingTheWriterHandsOverWhatIsBuffered) {
    ASSERT_EQ(writer_->WriteStartElement(nullptr, u"a", nullptr), S_OK);
    ASSERT_EQ(writer_->WriteEndDocument(), S_OK);
    // Released without Flush: the buffered "<a/>\n" must still reach the stream. CComPtr::Release
    // also nulls the pointer, so the Release in TearDown does nothing.
    writer_.Release();
    EXPECT_EQ(stream_.Written(), "<a/>\n");
}

// Without SetOutput, write calls and Flush are refused with E_UNEXPECTED rather than buffered.
TEST(WriterUsage, NoOutputAndProperties) {
    CComPtr<IXmlWriter> writer;
    ASSERT_EQ(CreateXmlWriter(IID_IXmlWriter, reinterpret_cast<void**>(&writer), nullptr), S_OK);
    EXPECT_EQ(writer->WriteStartDocument(XmlStandalone_Omit), E_UNEXPECTED);
    EXPECT_EQ(writer->Flush(), E_UNEXPECTED);
    // Starts at -1 so the test can tell that GetProperty really wrote the value.
    LONG_PTR indent = -1;
    ASSERT_EQ(writer->GetProperty(XmlWriterProperty_Indent, &indent), S_OK);
    EXPECT_EQ(indent, FALSE);
    EXPECT_EQ(writer->SetProperty(XmlWriterProperty_OmitXmlDeclaration, TRUE), E_NOTIMPL);
    // A null out-pointer is refused up front rather than dereferenced.
    EXPECT_EQ(CreateXmlWriter(IID_IXmlWriter, nullptr, nullptr), E_INVALIDARG);
}

} // namespace
} // namespace kalix::testing
