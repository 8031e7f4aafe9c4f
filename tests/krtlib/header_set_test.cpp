/*
 * Drives a HeaderSet in memory with small KRTHeader documents and checks which header each lookup,
 * check or removal picks. The text helpers build the XML, headerOf parses it into a PackageHeader,
 * add copies that into a set, and lookups hand back a PackageHeader over an element of the set.
 * Descriptions and versions then tell which element was found. Names, files and devices are looked
 * up through indexes that a change to the set makes out of date. A problem met while rebuilding
 * one is answered by the lookup that rebuilt it, and the next lookup works, so the order of calls
 * in these tests matters.
 */
#include "krtlib/header_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/xml_document_builder.h"
#include "host/text_encoding.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

// Null text, as from a header without a Description, becomes "(none)", so it can be compared and
// printed like other text.
std::string narrow(const char16_t* text) {
    return text ? host::wideToAnsi(text) : std::string("(none)");
}

std::u16string wide(const std::string& text) {
    return host::ansiToWide(text);
}

// A KRTHeader document; `body` follows Name and Version.
std::string headerXml(const std::string& name, const std::string& version,
                      const std::string& body = "") {
    // Empty arguments leave the element out altogether, which is how a header without a name is
    // made. Values go in unescaped, so they must not hold XML markup characters.
    std::string xml = "<KRTHeader>";
    if (!name.empty()) {
        xml += "<Name>" + name + "</Name>";
    }
    if (!version.empty()) {
        xml += "<Version>" + version + "</Version>";
    }
    return xml + body + "</KRTHeader>";
}

// No paths still gives an empty Files element. That is not the same as leaving Files out, which
// lookups by file report as KRT_ERR_CORRUPT.
std::string filesXml(const std::vector<std::string>& paths) {
    std::string xml = "<Files>";
    for (const std::string& path : paths) {
        xml += "<File><Name>" + path + "</Name></File>";
    }
    return xml + "</Files>";
}

std::string dependencyXml(const std::string& name, const std::string& version) {
    std::string xml = "<Dependency><Name>" + name + "</Name>";
    if (!version.empty()) {
        xml += "<Version>" + version + "</Version>";
    }
    return xml + "</Dependency>";
}

// The whole text goes in with one Feed call. EXPECT_EQ is used because a fatal assertion cannot
// stand in a function that returns a value, so after a parse error the code below still runs.
std::unique_ptr<PackageHeader> headerOf(const std::string& xml) {
    XmlDocumentBuilder builder;
    EXPECT_EQ(builder.Feed(xml.data(), xml.size()), XML_OK) << xml;
    auto header = std::make_unique<PackageHeader>();
    header->Take(builder.Finish());
    return header;
}

// The parsed header is a temporary that dies at the end of the statement, which is fine because
// the set keeps a copy. A failed ASSERT_EQ leaves only this helper; the calling test goes on.
void add(HeaderSet& set, const std::string& xml) {
    ASSERT_EQ(set.AddHeader(*headerOf(xml)), 0) << xml;
}

// The headers' descriptions in document order, joined by spaces.
std::string descriptions(const HeaderSet& set) {
    std::string text;
    for (XmlNode* e = set.FirstHeader(); e; e = HeaderSet::NextHeader(e)) {
        text += (text.empty() ? "" : " ") + narrow(PackageHeader(e).GetDescription());
    }
    return text;
}

class HeaderSetTest : public test_support::MachineTest {
  protected:
    std::string log() const { return test_support::readHostFile(onDriveC("WINDOWS/vxqkrt.log")); }

    // A set with pkg at each of `versions`, described by their position ("#0", "#1", ...).
    void fill(HeaderSet& set, const std::vector<std::string>& versions) {
        // The position label tells headers apart where versions are equal or compatible. With
        // {"1.2", "1.10"}, #0 is 1.2 and #1 is 1.10.
        for (size_t i = 0; i < versions.size(); ++i) {
            add(set, headerXml("pkg", versions[i],
                               "<Description>#" + std::to_string(i) + "</Description>"));
        }
    }
};

// Version parts compare as numbers, so 1.10 beats 1.2. Versions that agree in the parts both have
// are compatible, and the first of them in the set stays: 1.2 and 1.2.5 give #0 in either order.
// Asking for 1.2 among 1.0, 1.2.5, 1.2.9 and 1.3 leaves 1.2.5 and 1.2.9 as matches, and 1.2.9 wins
// as the greater, hence #2. FindByName ignores the asked version and takes 1.3, hence #3.
TEST_F(HeaderSetTest, NameLookupTakesGreatestVersionAndFirstOfCompatible) {
    static const struct {
        std::vector<std::string> versions;
        const char* version;  // asked of FindByNameAndVersion; null: none
        const char* byName;   // description FindByName finds
        const char* byVersion;
    } cases[] = {
        {{"1.2", "1.10"}, nullptr, "#1", "#1"},
        {{"1.2", "1.10"}, "1.2", "#1", "#0"},
        {{"1.10", "1.2"}, "1.2", "#0", "#1"},
        {{"1.2", "1.10"}, "1.10", "#1", "#1"},
        {{"1.2", "1.2.5"}, nullptr, "#0", "#0"},
        {{"1.2.5", "1.2"}, nullptr, "#0", "#0"},
        {{"1.0", "1.2", "1.2.5", "1.3"}, "1.2", "#3", "#1"},
        {{"1.0", "1.2.5", "1.2.9", "1.3"}, "1.2", "#3", "#2"},
        {{"1.0", "1.3"}, "2.0", "#1", nullptr},
    };
    for (const auto& c : cases) {
        const std::string input =
            ::testing::PrintToString(c.versions) + " asking " + (c.version ? c.version : "(none)");
        HeaderSet set;
        fill(set, c.versions);
        // Starts out over no element, so whatever is read from it later was put there by the
        // lookup.
        PackageHeader found(static_cast<XmlNode*>(nullptr));
        ASSERT_EQ(set.FindByName(u"pkg", found), 0) << input;
        EXPECT_EQ(narrow(found.GetDescription()), c.byName) << input;
        // Kept in a variable so that the pointer from c_str() stays valid during the call. A null
        // version means no version is asked for, so the greatest one is expected.
        const std::u16string version = c.version ? wide(c.version) : u"";
        PackageHeader exact(static_cast<XmlNode*>(nullptr));
        const int code =
            set.FindByNameAndVersion(u"pkg", c.version ? version.c_str() : nullptr, exact);
        if (c.byVersion == nullptr) {
            EXPECT_EQ(code, KRT_ERR_NOTFOUND) << input;
        } else {
            ASSERT_EQ(code, 0) << input;
            EXPECT_EQ(narrow(exact.GetDescription()), c.byVersion) << input;
            // The result only points into the set, so it is of use only while that element stays
            // there.
            EXPECT_FALSE(exact.IsOwned()) << input;
        }
    }
}

// "Pkg" and "pkg" are different names. A null name is answered like an absent one, with
// KRT_ERR_NOTFOUND and not an argument error.
TEST_F(HeaderSetTest, NamesMatchExactlyAndAbsentNamesAreNotFound) {
    HeaderSet set;
    add(set, headerXml("Pkg", "1.0"));
    PackageHeader found;
    EXPECT_EQ(set.FindByName(u"pkg", found), KRT_ERR_NOTFOUND);
    EXPECT_EQ(set.FindByNameAndVersion(u"pkg", nullptr, found), KRT_ERR_NOTFOUND);
    EXPECT_EQ(set.FindByName(nullptr, found), KRT_ERR_NOTFOUND);
    EXPECT_EQ(set.FindByName(u"Pkg", found), 0);
}

TEST_F(HeaderSetTest, HeaderWithoutNameFailsFirstLookupOnly) {
    HeaderSet set;
    add(set, headerXml("", "1.0"));
    add(set, headerXml("pkg", "1.0", filesXml({"C:\\a"})));
    PackageHeader found;
    EXPECT_EQ(set.FindByName(u"pkg", found), KRT_ERR_CORRUPT);
    // The failed lookup above still indexed the headers that have a name, so this one succeeds.
    EXPECT_EQ(set.FindByName(u"pkg", found), 0);
    // The file index starts from a fresh names rebuild after a change.
    add(set, headerXml("other", "1.0", filesXml({"C:\\b"})));
    EXPECT_EQ(set.FindByFile(u"C:\\b", found), KRT_ERR_CORRUPT);
    EXPECT_EQ(set.FindByFile(u"C:\\b", found), 0);
    EXPECT_EQ(narrow(found.GetName()), "other");
    // Taking a package out is a change too.
    PackageHeader taken;
    ASSERT_EQ(set.TakeByName(u"other", taken), 0);
    // The nameless header is still in the set, so the rebuild after the removal reports it again,
    // even though pkg itself can be found.
    EXPECT_EQ(set.FindByName(u"pkg", found), KRT_ERR_CORRUPT);
    // The lookup above has already used up the report, so this answers plainly that the package is
    // gone.
    EXPECT_EQ(set.FindByName(u"other", found), KRT_ERR_NOTFOUND);
    // The file index is built here from names that are already up to date, so the nameless header
    // is not reported a second time.
    EXPECT_EQ(set.FindByFile(u"C:\\b", found), KRT_ERR_NOTFOUND);
    EXPECT_EQ(set.FindByFile(u"C:\\a", found), 0);
}

TEST_F(HeaderSetTest, FileAndDeviceLookupsFollowChanges) {
    HeaderSet set;
    add(set, headerXml("a", "1.0", filesXml({"C:\\x\\a.dll"})));
    PackageHeader found;
    // This miss also builds the file index. If the next add did not make that index out of date,
    // b.ini would stay unknown below.
    EXPECT_EQ(set.FindByFile(u"C:\\x\\b.dll", found), KRT_ERR_NOTFOUND);
    add(set, headerXml("b", "1.0",
                       filesXml({"C:\\x\\b.dll", "C:\\x\\b.ini"}) +
                           "<Devices><Device>PCI\\VEN_1</Device></Devices>"));
    ASSERT_EQ(set.FindByFile(u"C:\\x\\b.ini", found), 0);
    EXPECT_EQ(narrow(found.GetName()), "b");
    EXPECT_EQ(set.FindByFile(u"c:\\x\\b.ini", found), KRT_ERR_NOTFOUND);  // exact keys
    ASSERT_EQ(set.FindByDevice(u"PCI\\VEN_1", found), 0);
    EXPECT_EQ(narrow(found.GetName()), "b");
    // Removing b must drop its file and device keys, while the files of a stay findable.
    ASSERT_EQ(set.RemoveByName(u"b"), 0);
    EXPECT_EQ(set.FindByFile(u"C:\\x\\b.dll", found), KRT_ERR_NOTFOUND);
    EXPECT_EQ(set.FindByDevice(u"PCI\\VEN_1", found), KRT_ERR_NOTFOUND);
    ASSERT_EQ(set.FindByFile(u"C:\\x\\a.dll", found), 0);
    EXPECT_EQ(narrow(found.GetName()), "a");
}

// The file index takes one header per name, the greatest version. C:\old belongs only to 1.0 and
// is therefore unknown, and C:\both is no clash because 1.0 does not take part. The log is
// searched as well, since a clash would leave KRT_ERR_INTERNAL there.
TEST_F(HeaderSetTest, OnlyGreatestVersionIsIndexedByFile) {
    HeaderSet set;
    add(set, headerXml("pkg", "1.0", filesXml({"C:\\old", "C:\\both"})));
    add(set, headerXml("pkg", "2.0", filesXml({"C:\\new", "C:\\both"})));
    PackageHeader found;
    EXPECT_EQ(set.FindByFile(u"C:\\old", found), KRT_ERR_NOTFOUND);
    ASSERT_EQ(set.FindByFile(u"C:\\both", found), 0);
    EXPECT_EQ(narrow(found.GetVersion()), "2.0");
    EXPECT_EQ(log().find("KRT_ERR_INTERNAL"), std::string::npos) << log();
}

TEST_F(HeaderSetTest, FileOfTwoPackagesIsInternalOnceThenTheFirstPackage) {
    // The device rows carry an empty Files list because a header without one would give
    // KRT_ERR_CORRUPT and hide the clash under test.
    static const struct {
        const char* what;
        std::string first;
        std::string second;
        const char16_t* key;
        bool device;
    } cases[] = {
        {"file", filesXml({"C:\\shared"}), filesXml({"C:\\shared"}), u"C:\\shared", false},
        {"device", filesXml({}) + "<Devices><D>dev</D></Devices>",
         filesXml({}) + "<Devices><D>dev</D></Devices>", u"dev", true},
    };
    for (const auto& c : cases) {
        HeaderSet set;
        add(set, headerXml("first", "1.0", c.first));
        add(set, headerXml("second", "1.0", c.second));
        PackageHeader found;
        auto lookup = [&] {
            return c.device ? set.FindByDevice(c.key, found) : set.FindByFile(c.key, found);
        };
        // The first call builds the index and meets the clash. The second uses the finished index,
        // where the key has stayed with the package added first.
        EXPECT_EQ(lookup(), KRT_ERR_INTERNAL) << c.what;
        ASSERT_EQ(lookup(), 0) << c.what;
        EXPECT_EQ(narrow(found.GetName()), "first") << c.what;
    }
    EXPECT_NE(log().find(") KRT_ERR_INTERNAL\r\n"), std::string::npos) << log();
}

TEST_F(HeaderSetTest, IndexProblemsAreReportedOnce) {
    // The bad header comes before the good one, so finding C:\g shows that indexing goes on past
    // the problem. The device row has an empty Files element to make the missing key its only
    // problem.
    static const struct {
        const char* what;
        std::string body;
        int code;
    } cases[] = {
        {"no Files", "", KRT_ERR_CORRUPT},
        {"file without name", "<Files><File><Mode>644</Mode></File></Files>", KRT_ERR_INTERNAL},
        {"device without key", "<Files/><Devices><D/></Devices>", KRT_ERR_INTERNAL},
    };
    for (const auto& c : cases) {
        HeaderSet set;
        add(set, headerXml("bad", "1.0", c.body));
        add(set, headerXml("good", "1.0", filesXml({"C:\\g"})));
        PackageHeader found;
        EXPECT_EQ(set.FindByFile(u"C:\\g", found), c.code) << c.what;
        EXPECT_EQ(set.FindByFile(u"C:\\g", found), 0) << c.what;
        EXPECT_EQ(narrow(found.GetName()), "good") << c.what;
    }
}

TEST_F(HeaderSetTest, DependencyChecks) {
    static const struct {
        std::vector<std::string> installed;  // versions of pkg here
        std::vector<std::string> other;      // versions of pkg in the other set
        std::string needs;                   // the dependency's version ("": none)
        int code;
    } cases[] = {
        {{"1.2", "1.3"}, {}, "1.2", KRT_ERR_DEPENDENCY},  // only the greatest counts
        {{"1.2", "1.3"}, {}, "1.3", 0},
        {{"1.2.7"}, {}, "1.2", 0},
        {{"1.0"}, {}, "", KRT_ERR_DEPENDENCY},  // no version asks for 0
        {{"0.9"}, {}, "", 0},
        {{}, {}, "1.0", KRT_ERR_DEPENDENCY},
        {{}, {"1.0"}, "1.0", 0},
        {{"2.0"}, {"1.0"}, "1.0", 0},
        {{"2.0"}, {"3.0"}, "1.0", KRT_ERR_DEPENDENCY},
    };
    for (const auto& c : cases) {
        const std::string input = ::testing::PrintToString(c.installed) + " / " +
                                  ::testing::PrintToString(c.other) + " needs '" + c.needs + "'";
        HeaderSet set;
        HeaderSet other;
        fill(set, c.installed);
        fill(other, c.other);
        // The same dependency is listed twice to show that repeats are not merged: an unmet need
        // gives two records.
        auto app = headerOf(headerXml("app", "1.0",
                                      "<Dependencies>" + dependencyXml("pkg", c.needs) +
                                          dependencyXml("pkg", c.needs) + "</Dependencies>"));
        KRTResultList results;
        EXPECT_EQ(set.CheckDependencies(*app, results, c.other.empty() ? nullptr : &other), c.code)
            << input;
        ASSERT_EQ(results.count(), c.code == 0 ? 0 : 2) << input;
        for (const KRTResult* record : results) {
            EXPECT_EQ(record->code, KRT_ERR_DEPENDENCY) << input;
            EXPECT_EQ(narrow(record->name.text()), "pkg") << input;
            // The record holds the version as asked for. With none asked it is empty text, not
            // null, so narrow gives "" and not "(none)".
            EXPECT_EQ(narrow(record->version.text()), c.needs) << input;
        }
    }
}

// A dependency without a Name makes the list of "broken" unreadable, and the record then describes
// that header itself. For an unmet need the record names the missing package instead. The need of
// "fine" for app 2 is met by app 2.0, so it adds no record.
TEST_F(HeaderSetTest, UnreadableDependencyListAndCheckAll) {
    HeaderSet set;
    add(set, headerXml("broken", "1.0",
                       "<Description>d</Description><Dependencies><Dependency><Version>1"
                       "</Version></Dependency></Dependencies>"));
    add(set, headerXml("app", "2.0",
                       "<Dependencies>" + dependencyXml("missing", "3") + "</Dependencies>"));
    add(set,
        headerXml("fine", "1.0", "<Dependencies>" + dependencyXml("app", "2") + "</Dependencies>"));
    KRTResultList results;
    // The answer is the dependency failure although the corrupt record comes first in the list.
    // With only the broken header in a set, as below, the answer is KRT_ERR_CORRUPT.
    EXPECT_EQ(set.CheckAllDependencies(results), KRT_ERR_DEPENDENCY);
    ASSERT_EQ(results.count(), 2);
    const KRTResult* corrupt = results.get(0);
    EXPECT_EQ(corrupt->code, KRT_ERR_CORRUPT);
    EXPECT_EQ(narrow(corrupt->name.text()), "broken");
    EXPECT_EQ(narrow(corrupt->version.text()), "1.0");
    EXPECT_EQ(narrow(corrupt->description.text()), "d");
    EXPECT_EQ(results.get(1)->code, KRT_ERR_DEPENDENCY);
    EXPECT_EQ(narrow(results.get(1)->name.text()), "missing");

    HeaderSet alone;
    add(alone, headerXml("broken", "1.0",
                         "<Dependencies><Dependency><Version>1</Version></Dependency>"
                         "</Dependencies>"));
    KRTResultList more;
    EXPECT_EQ(alone.CheckAllDependencies(more), KRT_ERR_CORRUPT);
}

TEST_F(HeaderSetTest, LanguagePackTakesGreatestMatchingHeader) {
    // The pack's own version doubles as its description, so a result shows directly which pack was
    // chosen. An entry's Version says which version of the application it is for.
    auto pack = [](const std::string& version, const std::string& tag, const std::string& name,
                   const std::string& forVersion) {
        std::string entry = "<Language><LangTag>" + tag + "</LangTag><Name>" + name + "</Name>";
        if (!forVersion.empty()) {
            entry += "<Version>" + forVersion + "</Version>";
        }
        return headerXml("app-lang", version,
                         "<Description>" + version + "</Description><Languages>" + entry +
                             "</Language></Languages>");
    };
    HeaderSet set;
    add(set, pack("1.0", "de", "app", "2.0"));
    add(set, pack("1.5", "de", "app", "2.0"));
    add(set, pack("1.5.1", "de", "app", "2.0"));  // compatible with 1.5: the first stays
    add(set, pack("9.0", "fr", "app", "2.0"));
    add(set, pack("9.1", "de", "App", "2.0"));
    add(set, pack("9.2", "de", "app", "3.0"));
    PackageHeader found;
    // Tag, name and application version leave 1.0, 1.5 and 1.5.1. 1.5 beats 1.0, and 1.5.1 is
    // compatible with 1.5 and so does not replace it.
    ASSERT_EQ(set.FindLanguagePack(u"app", u"2.0", u"de", found), 0);
    EXPECT_EQ(narrow(found.GetDescription()), "1.5");
    // Without an application version the pack for app 3.0 counts too, so 9.2 wins. 9.1 stays out
    // because "App" is another name.
    ASSERT_EQ(set.FindLanguagePack(u"app", nullptr, u"de", found), 0);
    EXPECT_EQ(narrow(found.GetDescription()), "9.2");
    EXPECT_EQ(set.FindLanguagePack(u"app", u"2.0", u"it", found), KRT_ERR_NOTFOUND);

    // An entry without a LangTag turns the miss just seen into KRT_ERR_CORRUPT, although its name
    // is not the one asked for.
    add(set, headerXml("bad", "1.0", "<Languages><Language><Name>x</Name></Language></Languages>"));
    EXPECT_EQ(set.FindLanguagePack(u"app", u"2.0", u"it", found), KRT_ERR_CORRUPT);
}

TEST_F(HeaderSetTest, AddHeaderRefusals) {
    // The true argument turns on the platform check; a set made without it takes the same foreign
    // header further down.
    HeaderSet checked(true);
    PackageHeader none(static_cast<XmlNode*>(nullptr));
    EXPECT_EQ(checked.AddHeader(none), KRT_ERR_ARGUMENT);
    auto foreign = headerOf(
        headerXml("pkg", "1.0", "<Platforms><Platform>linux-x-1-sparc</Platform></Platforms>"));
    EXPECT_EQ(checked.AddHeader(*foreign), KRT_ERR_PLATFORM);
    EXPECT_EQ(checked.Count(), 0);
    auto any = headerOf(headerXml("pkg", "1.0", "<Platforms><P>*-*-*-*</P></Platforms>"));
    EXPECT_EQ(checked.AddHeader(*any), 0);

    HeaderSet unchecked;
    EXPECT_EQ(unchecked.AddHeader(*foreign), 0);
    // The set holds a copy: the caller's header stays its own.
    EXPECT_NE(unchecked.FirstHeader(), foreign->GetElement());
    EXPECT_EQ(unchecked.Count(), 1);
}

TEST_F(HeaderSetTest, RemovingAndTakingHeaders) {
    HeaderSet set;
    fill(set, {"1.0", "2.0", "1.5"});
    add(set, headerXml("other", "1.0", filesXml({"C:\\o"})));

    PackageHeader taken;
    // Of 1.0, 2.0 and 1.5 the greatest is taken out, and the caller then owns it. The other two
    // keep their order.
    ASSERT_EQ(set.TakeByName(u"pkg", taken), 0);
    EXPECT_TRUE(taken.IsOwned());
    EXPECT_EQ(narrow(taken.GetVersion()), "2.0");
    EXPECT_EQ(descriptions(set), "#0 #2 (none)");
    PackageHeader found;
    ASSERT_EQ(set.FindByName(u"pkg", found), 0);
    EXPECT_EQ(narrow(found.GetVersion()), "1.5");

    ASSERT_EQ(set.RemoveHeader(found), 0);
    // The removed element is gone, so the header is left with an empty one of its own and can
    // still be read.
    EXPECT_EQ(found.GetName(), nullptr);
    EXPECT_EQ(descriptions(set), "#0 (none)");
    EXPECT_EQ(set.RemoveHeader(found), KRT_ERR_NOTFOUND);  // owns its empty element
    EXPECT_EQ(set.RemoveHeader(taken), KRT_ERR_NOTFOUND);  // no longer in the set
    HeaderSet elsewhere;
    fill(elsewhere, {"3.0"});
    // Membership goes by element, not by name: this header is also called pkg, but its element
    // belongs to another set, which must stay as it was.
    PackageHeader foreign(elsewhere.FirstHeader());
    EXPECT_EQ(set.RemoveHeader(foreign), KRT_ERR_NOTFOUND);
    EXPECT_EQ(elsewhere.Count(), 1);

    ASSERT_EQ(set.RemoveByName(u"pkg"), 0);
    EXPECT_EQ(set.RemoveByName(u"pkg"), KRT_ERR_NOTFOUND);
    EXPECT_EQ(set.TakeByName(u"pkg", taken), KRT_ERR_NOTFOUND);
    // A failed TakeByName leaves the caller's header as it was.
    EXPECT_EQ(narrow(taken.GetVersion()), "2.0");
    EXPECT_EQ(set.Count(), 1);
    ASSERT_EQ(set.Clear(), 0);
    EXPECT_EQ(set.Count(), 0);
    EXPECT_EQ(set.FindByFile(u"C:\\o", found), KRT_ERR_NOTFOUND);
}

TEST_F(HeaderSetTest, AddAllKeepsOrderAndCopiesItselfOnce) {
    HeaderSet source;
    fill(source, {"1", "2", "3"});
    HeaderSet target;
    fill(target, {"0"});
    EXPECT_EQ(target.AddAll(source), 0);
    EXPECT_EQ(descriptions(target), "#0 #0 #1 #2");
    // Adding a set to itself copies the three headers present at the start and not the copies it
    // appends, so it ends with six.
    EXPECT_EQ(source.AddAll(source), 0);
    EXPECT_EQ(descriptions(source), "#0 #1 #2 #0 #1 #2");
    // Counts from the given element to the end: five of the six, as the first is skipped.
    EXPECT_EQ(HeaderSet::CountFrom(HeaderSet::NextHeader(source.FirstHeader())), 5);
}

TEST_F(HeaderSetTest, AddFromFilesRecordsPathAndSize) {
    // Text after the closing tag stands for a package's payload. It must not disturb the parsing,
    // yet it counts in the recorded size, which is that of the whole file.
    const std::string xml = headerXml("pkg", "1.0") + "\npayload follows";
    test_support::writeHostFile(onDriveC("pkg.krt"), xml);
    test_support::writeHostFile(onDriveC("bad.krt"), "<KRTHeader><Name>");
    WideStringList paths;
    for (const char16_t* path : {u"C:\\pkg.krt", u"C:\\missing.krt", u"C:\\bad.krt"}) {
        ASSERT_EQ(paths.append(path), StatusCode::Ok);
    }
    HeaderSet set;
    // A failing path does not stop the others. Here pkg.krt is added, missing.krt fails to open,
    // and bad.krt ends inside an element.
    const int code = set.AddFromFiles(paths);
    EXPECT_EQ(code, KRT_ERR_CORRUPT);  // the last failure: the unfinished document
    ASSERT_EQ(set.Count(), 1);
    PackageHeader added(set.FirstHeader());
    EXPECT_EQ(narrow(added.GetFilename()), "C:\\pkg.krt");
    EXPECT_EQ(added.GetFileSize(), static_cast<int32_t>(xml.size()));

    WideStringList missing;
    ASSERT_EQ(missing.append(u"C:\\missing.krt"), StatusCode::Ok);
    EXPECT_EQ(set.AddFromFiles(missing), KRT_ERR_IO);
}

}  // namespace
