// SPDX-License-Identifier: MIT
// The device description's model: what a file says decoded into values and
// back, and what a broken or hostile file ends with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "codec.h"
#include "model.h"
#include "xml_tree.h"

namespace {

using iodd::Bytes;

// A description around `functions` (the DeviceFunction's content) and
// `texts` (more Text elements of the primary language).
std::string Description(const std::string& functions, const std::string& texts = "") {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<IODevice xmlns="http://www.io-link.com/IODD/2010/10"
          xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <ProfileBody>
    <DeviceIdentity vendorId="4660" vendorName="Trial Makers" deviceId="65793">
      <DeviceName textId="T_Device"/>
    </DeviceIdentity>
    <DeviceFunction>
)" + functions +
           R"(
    </DeviceFunction>
  </ProfileBody>
  <ExternalTextCollection>
    <PrimaryLanguage xml:lang="en">
      <Text id="T_Device" value="Trial device"/>
      <Text id="T_A" value="Alpha"/>
      <Text id="T_B" value="Beta"/>
      <Text id="T_C" value="Gamma"/>
      <Text id="T_D" value="Delta"/>
)" + texts +
           R"(
    </PrimaryLanguage>
    <Language xml:lang="de">
      <Text id="T_A" value="Anfang"/>
    </Language>
  </ExternalTextCollection>
</IODevice>
)";
}

std::optional<iodd::Model> Build(const std::string& xml, iodd::LoadError* error,
                                 const std::string& language = "en") {
    iodd::XmlElement root;
    iodd::XmlError xmlError;
    if (!iodd::ParseXml(xml, &root, &xmlError)) {
        error->line = xmlError.line;
        error->text = xmlError.text;
        return std::nullopt;
    }
    return iodd::BuildModel(root, language, error);
}

iodd::Model BuildOk(const std::string& xml, const std::string& language = "en") {
    iodd::LoadError error;
    std::optional<iodd::Model> model = Build(xml, &error, language);
    EXPECT_TRUE(model.has_value()) << "line " << error.line << ": " << error.text;
    return model ? *model : iodd::Model{};
}

// One process data record of 40 bits with items at byte edges and across
// them, read from known bytes.
TEST(IoddDecoding, RecordItemsAtTheirBitOffsets) {
    const iodd::Model model = BuildOk(Description(R"(
      <ProcessDataCollection><ProcessData id="P"><ProcessDataIn id="PI" bitLength="40">
        <Datatype xsi:type="RecordT" bitLength="40" subindexAccessSupported="false">
          <RecordItem subindex="1" bitOffset="24"><SimpleDatatype xsi:type="IntegerT" bitLength="16"/><Name textId="T_A"/></RecordItem>
          <RecordItem subindex="2" bitOffset="12"><SimpleDatatype xsi:type="UIntegerT" bitLength="8"/><Name textId="T_B"/></RecordItem>
          <RecordItem subindex="3" bitOffset="0"><SimpleDatatype xsi:type="BooleanT"/><Name textId="T_C"/></RecordItem>
          <RecordItem subindex="4" bitOffset="7"><SimpleDatatype xsi:type="IntegerT" bitLength="3"/><Name textId="T_D"/></RecordItem>
        </Datatype></ProcessDataIn></ProcessData></ProcessDataCollection>
      <UserInterface><ProcessDataRefCollection><ProcessDataRef processDataId="PI">
        <ProcessDataRecordItemInfo subindex="1" gradient="0.1" offset="-5" unitCode="1001" displayFormat="Dec.1"/>
        <ProcessDataRecordItemInfo subindex="2" unitCode="4242"/>
      </ProcessDataRef></ProcessDataRefCollection></UserInterface>)"));
    ASSERT_EQ(model.processData.size(), 1u);
    const iodd::Datatype& record = *model.processData[0].in;
    ASSERT_EQ(record.items.size(), 4u);
    // Item 1 is the first two bytes (0xff38: -200); item 2 the low half of
    // the third byte and the high half of the fourth (0xab); item 4 the top
    // bit of the last byte and the two lowest of the one before (0b111).
    const Bytes data{0xFF, 0x38, 0x0A, 0xBF, 0x81};
    const struct {
        int subindex;
        std::string shown;
    } cases[] = {
        {1, "-25.0 \u00b0C"},  // -200 * 0.1 - 5
        {2, "171 unit 4242"},  // 0xAB: an unknown unit code shown as its number
        {3, "true"},           // bit 0 of the last byte
        {4, "-1"},             // three bits across a byte edge, signed
    };
    for (const auto& c : cases) {
        const iodd::RecordItem& item = record.items[static_cast<size_t>(c.subindex - 1)];
        const std::optional<iodd::Value> value = iodd::DecodeAt(*item.type, data, item.bitOffset);
        ASSERT_TRUE(value) << c.subindex;
        EXPECT_EQ(iodd::Present(*item.type, *value, item.display).text, c.shown) << c.subindex;
    }
    // Packing puts every item back where it came from.
    Bytes packed(5, 0);
    for (const iodd::RecordItem& item : record.items) {
        ASSERT_TRUE(iodd::PlaceAt(*item.type, *iodd::DecodeAt(*item.type, data, item.bitOffset),
                                  &packed, item.bitOffset));
    }
    // Bits 1 to 6, 10, 11 and 20 to 23 are no item's: they stay zero.
    EXPECT_EQ(packed, (Bytes{0xFF, 0x38, 0x0A, 0xB3, 0x81}));
}

// Parameters read whole: each type from its bytes, and a text typed by a
// user back into the bytes sent, with the type's bounds.
TEST(IoddDecoding, ParametersByTypeBothWays) {
    const auto type = [](iodd::Kind kind, int bits, int fixed = 0) {
        iodd::Datatype t;
        t.kind = kind;
        t.bitLength = bits;
        t.fixedLength = fixed;
        return t;
    };
    const struct {
        iodd::Datatype type;
        Bytes bytes;
        std::string shown;
        std::string typed;  // typed back, gives the same bytes
    } cases[] = {
        {type(iodd::Kind::UInteger, 16), {0x04, 0xD2}, "1234", "1234"},
        {type(iodd::Kind::UInteger, 12), {0x0F, 0xFF}, "4095", "0xfff"},
        {type(iodd::Kind::Integer, 16), {0xFF, 0x38}, "-200", "-200"},
        {type(iodd::Kind::Integer, 8), {0x80}, "-128", "-128"},
        {type(iodd::Kind::Integer, 32), {0xFF, 0xFF, 0xFF, 0xFE}, "-2", "-2"},
        {type(iodd::Kind::UInteger, 64),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "18446744073709551615",
         "0xffffffffffffffff"},
        {type(iodd::Kind::Float32, 32), {0x3F, 0xC0, 0x00, 0x00}, "1.5", "1.5"},
        {type(iodd::Kind::Boolean, 1), {0xFF}, "true", "true"},
        {type(iodd::Kind::Boolean, 1), {0x00}, "false", "off"},
        {type(iodd::Kind::String, 0, 8), {'a', 'b', 'c'}, "abc", "abc"},
        {type(iodd::Kind::OctetString, 0, 4), {0x01, 0xA2}, "01 a2", "01 a2"},
    };
    for (const auto& c : cases) {
        const std::optional<iodd::Value> value = iodd::DecodeParameter(c.type, c.bytes);
        ASSERT_TRUE(value) << c.shown;
        EXPECT_EQ(iodd::Present(c.type, *value, {}).text, c.shown);
        std::string why;
        const std::optional<iodd::Value> typed = iodd::ParseValue(c.type, c.typed, &why);
        ASSERT_TRUE(typed) << c.typed << ": " << why;
        EXPECT_EQ(iodd::EncodeParameter(c.type, *typed), c.bytes) << c.typed;
    }
    // Bytes of another count than the type's are no value of it.
    EXPECT_FALSE(iodd::DecodeParameter(type(iodd::Kind::UInteger, 16), {0x01}));
    EXPECT_FALSE(iodd::DecodeParameter(type(iodd::Kind::String, 0, 2), {'a', 'b', 'c'}));
}

// What a write is refused for before it is sent: the type's size, its range,
// its named values (taken by name too).
TEST(IoddDecoding, TypedValuesOutsideTheTypeAreRefused) {
    const iodd::Model model = BuildOk(Description(R"(
      <VariableCollection>
        <Variable id="V_Level" index="64" accessRights="rw">
          <Datatype xsi:type="UIntegerT" bitLength="8">
            <SingleValue value="0"><Name textId="T_A"/></SingleValue>
            <ValueRange lowerValue="10" upperValue="20"/>
          </Datatype><Name textId="T_B"/></Variable>
        <Variable id="V_Offset" index="65" accessRights="rw">
          <Datatype xsi:type="IntegerT" bitLength="4"/><Name textId="T_C"/></Variable>
        <Variable id="V_Name" index="66" accessRights="rw">
          <Datatype xsi:type="StringT" fixedLength="4" encoding="UTF-8"/><Name textId="T_D"/></Variable>
      </VariableCollection>)"));
    const struct {
        const char* variable;
        const char* typed;
        const char* why;  // empty: taken
    } cases[] = {
        {"V_Level", "15", ""},
        {"V_Level", "0", ""},
        {"V_Level", "alpha", ""},  // the SingleValue's name, any case
        {"V_Level", "5", "outside the allowed values: 10 to 20, 0 (Alpha)"},
        {"V_Level", "256", "does not fit 8 bits unsigned"},
        {"V_Level", "1.5", "not a whole number nor a value's name: 10 to 20, 0 (Alpha)"},
        {"V_Offset", "-8", ""},
        {"V_Offset", "7", ""},
        {"V_Offset", "8", "does not fit 4 bits signed"},
        {"V_Name", "abcd", ""},
        {"V_Name", "abcde", "longer than its 4 bytes"},
    };
    for (const auto& c : cases) {
        const iodd::Variable* variable = model.find(c.variable);
        ASSERT_NE(variable, nullptr);
        std::string why;
        const bool taken = iodd::ParseValue(*variable->type, c.typed, &why).has_value();
        EXPECT_EQ(taken, std::string(c.why).empty()) << c.variable << " " << c.typed << ": " << why;
        EXPECT_EQ(why, c.why) << c.variable << " " << c.typed;
    }
    EXPECT_EQ(iodd::EncodeParameter(*model.find("beta")->type,
                                    *iodd::ParseValue(*model.find("beta")->type, "alpha", nullptr)),
              Bytes{0x00});
}

// The model of a file: the identity, standard variables by reference,
// datatypes by reference, records with and without subindex access, menus'
// units, and the texts in the language asked for.
TEST(IoddModel, VariablesTextsAndMenus) {
    const std::string functions = R"(
      <DatatypeCollection>
        <Datatype id="DT_Pair" xsi:type="RecordT" bitLength="24">
          <RecordItem subindex="1" bitOffset="8"><SimpleDatatype xsi:type="UIntegerT" bitLength="16"/><Name textId="T_A"/></RecordItem>
          <RecordItem subindex="2" bitOffset="0"><DatatypeRef datatypeId="DT_Small"/><Name textId="T_B"/></RecordItem>
        </Datatype>
        <Datatype id="DT_Small" xsi:type="UIntegerT" bitLength="8"/>
      </DatatypeCollection>
      <VariableCollection>
        <StdVariableRef id="V_VendorName"/>
        <StdVariableRef id="V_ApplicationSpecificTag" fixedLengthRestriction="16"/>
        <StdVariableRef id="V_SomethingNew"/>
        <Variable id="V_Pair" index="100" accessRights="rw"><DatatypeRef datatypeId="DT_Pair"/><Name textId="T_C"/></Variable>
        <Variable id="V_Whole" index="101" accessRights="ro">
          <Datatype xsi:type="RecordT" bitLength="16" subindexAccessSupported="false">
            <RecordItem subindex="1" bitOffset="0"><SimpleDatatype xsi:type="UIntegerT" bitLength="16"/><Name textId="T_D"/></RecordItem>
          </Datatype><Name textId="T_A"/></Variable>
      </VariableCollection>
      <UserInterface><MenuCollection><Menu id="M">
        <RecordItemRef variableId="V_Pair" subindex="1" unitCode="1013" gradient="2"/>
      </Menu></MenuCollection></UserInterface>)";
    const iodd::Model model = BuildOk(Description(functions));
    EXPECT_EQ(model.vendorId, 4660u);
    EXPECT_EQ(model.deviceId, 65793u);
    EXPECT_EQ(model.deviceName, "Trial device");
    ASSERT_EQ(model.variables.size(), 4u) << "a standard variable not known is left out";
    EXPECT_EQ(model.find("vendor name")->index, 16);
    EXPECT_EQ(model.find("V_ApplicationSpecificTag")->type->fixedLength, 16);
    const iodd::Variable& pair = *model.find("Gamma");
    EXPECT_TRUE(pair.type->subindexAccess);
    EXPECT_FALSE(model.find("V_Whole")->type->subindexAccess);
    EXPECT_FALSE(model.find("V_Whole")->writable());
    const iodd::RecordItem& first = *pair.item(1);
    const std::optional<iodd::Value> value = iodd::DecodeAt(*first.type, {0x00, 0x0A, 0x07}, 8);
    EXPECT_EQ(iodd::Present(*first.type, *value, first.display).text, "20 mm");
    EXPECT_EQ(pair.item(2)->type->bitLength, 8);

    const iodd::Model german = BuildOk(Description(functions), "de");
    EXPECT_EQ(german.language, "de");
    EXPECT_EQ(german.find("V_Pair")->item(1)->name, "Anfang");
    EXPECT_EQ(german.find("V_Pair")->item(2)->name, "Beta") << "a text the language lacks";
    EXPECT_EQ(german.find("alpha"), german.find("Anfang")) << "found by its English name too";
    EXPECT_EQ(german.find("alpha")->id, "V_Whole");
    EXPECT_EQ(BuildOk(Description(functions), "fr").language, "en");
}

// Whatever is wrong with a file ends with its line and what is wrong, never
// with a crash or a model of half a file.
TEST(IoddModel, BrokenFilesSayWhereAndWhat) {
    const auto in = [&](const std::string& entry) {
        return Description("<VariableCollection>" + entry + "</VariableCollection>");
    };
    std::string deep = Description("");
    std::string opening;
    std::string closing;
    for (int i = 0; i < 100; ++i) {
        opening += "<Menu>";
        closing += "</Menu>";
    }
    deep.replace(deep.find("</DeviceFunction>"), 0, opening + closing);
    const struct {
        std::string xml;
        int line;  // 0: any
        std::string text;
    } cases[] = {
        {"this is no XML", 1, "not well-formed XML"},
        {"<IODevice><ProfileBody>", 0, "not well-formed XML"},
        {R"(<IODevice xmlns="http://www.io-link.com/IODD/2007/06"/>)", 1,
         "not an IODD 1.1 file: its root is <IODevice> in namespace "
         "'http://www.io-link.com/IODD/2007/06'"},
        {in(R"(<Variable id="V_X" accessRights="rw"><Datatype xsi:type="UIntegerT" bitLength="8"/></Variable>)"),
         9, "the variable V_X has no index"},
        {in(R"(<Variable id="V_X" index="64" accessRights="rw">
                 <Datatype xsi:type="RecordT" bitLength="16">
                   <RecordItem subindex="1" bitOffset="12"><SimpleDatatype xsi:type="UIntegerT" bitLength="8"/></RecordItem>
                 </Datatype></Variable>)"),
         11, "the record item 1 lies outside its record (bits 12 to 19 of 16)"},
        {in(R"(<Variable id="V_X" index="64" accessRights="rw">
                 <Datatype xsi:type="UIntegerT" bitLength="8"/><Name textId="T_Missing"/></Variable>)"),
         10, "the text T_Missing is not in the file's texts"},
        {in(R"(<Variable id="V_X" index="64" accessRights="rw"><Datatype xsi:type="UIntegerT" bitLength="99"/></Variable>)"),
         9, "bitLength=\"99\" is not a whole number from 1 to 64"},
        {in(R"(<Variable id="V_X" index="64" accessRights="rw"><DatatypeRef datatypeId="DT_None"/></Variable>)"),
         9, "the datatype DT_None is not in the file"},
        {in(R"(<Variable id="V_X" index="64" accessRights="rw"><Datatype xsi:type="FancyT"/></Variable>)"),
         9, "the datatype FancyT is not one of IODD 1.1"},
        {deep, 0, "elements nested deeper than"},
    };
    for (const auto& c : cases) {
        iodd::LoadError error;
        EXPECT_FALSE(Build(c.xml, &error)) << c.text;
        EXPECT_NE(error.text.find(c.text), std::string::npos) << error.text;
        if (c.line != 0) {
            EXPECT_EQ(error.line, c.line) << error.text;
        }
    }
}

// A datatype that refers to itself ends as a fault, not in a loop.
TEST(IoddModel, DatatypesReferringToThemselvesEnd) {
    iodd::LoadError error;
    EXPECT_FALSE(Build(Description(R"(
      <DatatypeCollection>
        <Datatype id="DT_Loop" xsi:type="ArrayT" count="2"><DatatypeRef datatypeId="DT_Loop"/></Datatype>
      </DatatypeCollection>
      <VariableCollection>
        <Variable id="V_X" index="64" accessRights="rw"><DatatypeRef datatypeId="DT_Loop"/></Variable>
      </VariableCollection>)"),
                       &error));
    EXPECT_NE(error.text.find("too deeply"), std::string::npos) << error.text;
}

// The file itself: a zip, a file past the bound, no regular file, none.
TEST(IoddModel, FilesThatAreNoDescriptionAreRefusedUnread) {
    char folder[] = "/tmp/iodd-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    std::ofstream(dir + "/device.zip") << "PK\x03\x04 and more";
    {
        // Sparse: the bound is judged as it is read, without a disk filled.
        std::FILE* huge = std::fopen((dir + "/huge.xml").c_str(), "w");
        ASSERT_NE(huge, nullptr);
        std::fputs("<IODevice>", huge);
        ASSERT_EQ(ftruncate(fileno(huge), 100L * 1024 * 1024), 0);
        std::fclose(huge);
    }
    ASSERT_EQ(mkfifo((dir + "/pipe.xml").c_str(), 0600), 0);
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        {dir + "/device.zip", "a zip archive: unzip it and give the .xml"},
        {dir + "/huge.xml", "larger than 32 MB"},
        {dir + "/pipe.xml", "not a regular file"},
        {dir, "not a regular file"},
        {dir + "/none.xml", "cannot be read"},
    };
    for (const auto& c : cases) {
        iodd::LoadError error;
        EXPECT_FALSE(iodd::LoadModel(c.path, "en", &error)) << c.path;
        EXPECT_NE(error.text.find(c.text), std::string::npos) << c.path << ": " << error.text;
    }
    for (const char* name : {"/device.zip", "/huge.xml", "/pipe.xml"}) {
        std::remove((dir + name).c_str());
    }
    rmdir(folder);
}

}  // namespace
