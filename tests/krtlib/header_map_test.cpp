/*
 * Exercises a map that finds package headers by name, filled from a HeaderSet or one header at a
 * time. Small XML texts are parsed into headers and added to a set, and the map is built over that
 * set. The entries found refer to elements inside the set, so each test declares the set first and
 * it outlives the map. On top of lookup, the tests cover marks kept per name, walks filtered by
 * mark, dependency checks within one map or with a second one to help, and the search for language
 * packs.
 */
#include "krtlib/header_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/key_snapshot.h"
#include "common/xml_document_builder.h"
#include "host/text_encoding.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

// A null pointer reads "(none)", so a missing value can't pass for an empty one.
std::string narrow(const char16_t* text) {
    return text ? host::wideToAnsi(text) : std::string("(none)");
}

// An empty name leaves out the Name element altogether, which makes a header that Insert refuses
// as corrupt. The caller owns the result and with it the parsed document.
std::unique_ptr<PackageHeader> headerOf(const std::string& name, const std::string& version,
                                        const std::string& body = "") {
    std::string xml = "<KRTHeader>";
    if (!name.empty()) {
        xml += "<Name>" + name + "</Name>";
    }
    xml += "<Version>" + version + "</Version>" + body + "</KRTHeader>";
    XmlDocumentBuilder builder;
    EXPECT_EQ(builder.Feed(xml.data(), xml.size()), XML_OK) << xml;
    auto header = std::make_unique<PackageHeader>();
    header->Take(builder.Finish());
    return header;
}

// The header made here is gone after the statement, yet the tests read the set's entries later, so
// the set must end up with an element of its own. A failing ASSERT leaves only this helper, not
// the test that called it.
void add(HeaderSet& set, const std::string& name, const std::string& version,
         const std::string& body = "") {
    ASSERT_EQ(set.AddHeader(*headerOf(name, version, body)), 0) << name;
}

std::vector<std::string> namesOf(const HeaderMap& map, HeaderMap::Marks marks) {
    std::vector<std::string> names;
    HeaderMap::Iterator entries(map, marks);
    PackageHeader header(static_cast<XmlNode*>(nullptr));
    while (entries.Next(header)) {
        names.push_back(narrow(header.GetName()));
    }
    // Next returns false at the end of a walk and says nothing of why; the status tells a finished
    // walk from a failed one.
    EXPECT_EQ(entries.status(), 0);
    return names;
}

class HeaderMapTest : public test_support::MachineTest {};

TEST_F(HeaderMapTest, BuiltFromSetKeepsFirstOfRepeatedName) {
    HeaderSet set;
    add(set, "pkg", "1.0");
    add(set, "pkg", "2.0");
    add(set, "other", "1.0");
    HeaderMap map(set);
    EXPECT_EQ(map.status(), 0);
    // The set holds three headers but two names. The second pkg is dropped while building and the
    // status stays 0, whereas Insert reports the same clash as KRT_ERR_EXISTS.
    EXPECT_EQ(map.Count(), 2);
    PackageHeader found;
    ASSERT_EQ(map.FindByName(u"pkg", found), 0);
    EXPECT_EQ(narrow(found.GetVersion()), "1.0");
    EXPECT_EQ(found.GetElement(), set.FirstHeader());  // refers into the set

    auto third = headerOf("pkg", "3.0");
    EXPECT_EQ(map.Insert(*third), KRT_ERR_EXISTS);
    // The refused Insert must leave the old entry in place, so 1.0 is still found and not 3.0.
    ASSERT_EQ(map.FindByName(u"pkg", found), 0);
    EXPECT_EQ(narrow(found.GetVersion()), "1.0");
    EXPECT_EQ(map.Insert(*headerOf("", "1.0")), KRT_ERR_CORRUPT);
    EXPECT_EQ(map.FindByName(u"absent", found), KRT_ERR_NOTFOUND);
}

TEST_F(HeaderMapTest, MarksBelongToNames) {
    HeaderSet set;
    add(set, "pkg", "1.0");
    add(set, "lib", "1.0");
    HeaderMap map(set);
    EXPECT_EQ(map.SetMark(u"absent", true), KRT_ERR_NOTFOUND);
    EXPECT_EQ(map.SetMark(u"lib", false), 0);  // not marked is fine
    EXPECT_EQ(map.SetMark(u"pkg", true), 0);
    EXPECT_EQ(map.SetMark(u"pkg", true), 0);  // already marked is fine
    EXPECT_TRUE(map.IsMarked(u"pkg"));
    EXPECT_FALSE(map.IsMarked(u"lib"));

    // Removing an entry leaves its mark behind. While the name is absent SetMark refuses it, but
    // once pkg is inserted again, now as 2.0, it counts as marked without a new call.
    ASSERT_EQ(map.RemoveByName(u"pkg"), 0);
    EXPECT_EQ(map.RemoveByName(u"pkg"), KRT_ERR_NOTFOUND);
    EXPECT_EQ(map.SetMark(u"pkg", true), KRT_ERR_NOTFOUND);
    // Held in a variable so that the header stays alive through the rest of the test.
    auto again = headerOf("pkg", "2.0");
    ASSERT_EQ(map.Insert(*again), 0);
    EXPECT_TRUE(map.IsMarked(u"pkg"));
    EXPECT_EQ(namesOf(map, HeaderMap::Marks::Marked), std::vector<std::string>{"pkg"});

    EXPECT_EQ(map.SetMark(u"pkg", false), 0);
    EXPECT_FALSE(map.IsMarked(u"pkg"));
    ASSERT_EQ(map.SetMark(u"lib", true), 0);
    map.ClearMarks();
    EXPECT_FALSE(map.IsMarked(u"lib"));
    // Clearing the marks leaves the entries: lib and the pkg inserted again make two. Clear then
    // removes the entries themselves.
    EXPECT_EQ(map.Count(), 2);
    map.Clear();
    EXPECT_EQ(map.Count(), 0);
    EXPECT_TRUE(namesOf(map, HeaderMap::Marks::All).empty());
}

TEST_F(HeaderMapTest, IterationFollowsTableOrderAndFiltersMarks) {
    HeaderSet set;
    const std::vector<std::string> names = {"zeta", "alpha", "mid", "beta", "omega", "k1", "k2"};
    for (const std::string& name : names) {
        add(set, name, "1.0");
    }
    HeaderMap map(set);
    // The order a 97-bucket table of the same names walks in.
    XmlNodeTable reference(HeaderMap::kBuckets);
    // Filled in the order of the set and with the map's own bucket count, since both the number of
    // buckets and the order of insertion can decide how a table is walked.
    for (XmlNode* e = set.FirstHeader(); e; e = HeaderSet::NextHeader(e)) {
        ASSERT_EQ(reference.insert(PackageHeader(e).GetName(), e), StatusCode::Ok);
    }
    std::vector<std::string> expected;
    KeySnapshot keys(reference);
    std::u16string key;
    while (keys.nextKey(key)) {
        expected.push_back(host::wideToAnsi(key));
    }
    ASSERT_NE(expected, names);  // otherwise the order would prove nothing
    EXPECT_EQ(namesOf(map, HeaderMap::Marks::All), expected);

    // Marked in an order that is neither that of the set nor sorted. The walks must still follow
    // table order, so the expected lists are made by splitting expected in two.
    for (const char16_t* name : {u"mid", u"k2", u"zeta"}) {
        ASSERT_EQ(map.SetMark(name, true), 0);
    }
    std::vector<std::string> marked;
    std::vector<std::string> unmarked;
    for (const std::string& name : expected) {
        (name == "mid" || name == "k2" || name == "zeta" ? marked : unmarked).push_back(name);
    }
    EXPECT_EQ(namesOf(map, HeaderMap::Marks::Marked), marked);
    EXPECT_EQ(namesOf(map, HeaderMap::Marks::Unmarked), unmarked);

    // Entries removed during a walk are skipped.
    HeaderMap::Iterator walk(map);
    PackageHeader header;
    ASSERT_TRUE(walk.Next(header));
    const std::string first = narrow(header.GetName());
    // Removed after the walk has begun and before it is reached. The next entry is therefore
    // expected[2], which shows that the walk doesn't hand out a name that has gone from the map.
    ASSERT_EQ(map.RemoveByName(host::ansiToWide(expected[1]).c_str()), 0);
    ASSERT_TRUE(walk.Next(header));
    EXPECT_EQ(narrow(header.GetName()), expected[2]);
}

TEST_F(HeaderMapTest, InsertAllAndDependencyRules) {
    HeaderSet set;
    add(set, "lib", "1.3");
    add(set, "app", "1.0",
        "<Dependencies><D><Name>lib</Name><Version>1.3</Version></D>"
        "<D><Name>gui</Name><Version>2</Version></D></Dependencies>");
    add(set, "gui", "1.0");
    HeaderMap installed(set);
    KRTResultList results;
    // app needs lib 1.3, which is there, and gui 2, where only 1.0 is installed. The one record
    // names gui and the version needed, not the version present.
    EXPECT_EQ(installed.CheckAllDependencies(results), KRT_ERR_DEPENDENCY);
    ASSERT_EQ(results.count(), 1);
    EXPECT_EQ(narrow(results.get(0)->name.text()), "gui");
    EXPECT_EQ(narrow(results.get(0)->version.text()), "2");

    HeaderSet offered;
    add(offered, "gui", "2.0");
    add(offered, "lib", "9.0");
    HeaderMap selected(offered);
    PackageHeader app;
    ASSERT_EQ(installed.FindByName(u"app", app), 0);
    KRTResultList more;
    // gui 2.0 comes from selected and satisfies a need written as "2", so versions are not
    // compared as text. lib 1.3 is met by the installed map although selected holds 9.0: it is
    // enough that one of the two maps fits.
    EXPECT_EQ(installed.CheckDependencies(app, more, &selected), 0);
    EXPECT_EQ(more.count(), 0);

    // The selected names win where both have one; InsertAll reports the refusal.
    EXPECT_EQ(selected.InsertAll(installed), KRT_ERR_EXISTS);
    // gui and lib were refused, but app still went in, so 2 + 1 = 3. KRT_ERR_EXISTS thus doesn't
    // mean that nothing was inserted.
    EXPECT_EQ(selected.Count(), 3);
    PackageHeader lib;
    ASSERT_EQ(selected.FindByName(u"lib", lib), 0);
    EXPECT_EQ(narrow(lib.GetVersion()), "9.0");
    KRTResultList prospective;
    // Now lib 9.0 is the only lib in the map, and app still asks for 1.3. A newer version doesn't
    // satisfy a dependency, so lib is reported, while gui 2.0 fits.
    EXPECT_EQ(selected.CheckAllDependencies(prospective), KRT_ERR_DEPENDENCY);
    ASSERT_EQ(prospective.count(), 1);
    EXPECT_EQ(narrow(prospective.get(0)->name.text()), "lib");
}

TEST_F(HeaderMapTest, LanguagePackOverEntries) {
    HeaderSet set;
    add(set, "app-de", "1.0",
        "<Languages><L><LangTag>de</LangTag><Name>app</Name><Version>2.0</Version></L>"
        "</Languages>");
    add(set, "app-fr", "1.0",
        "<Languages><L><LangTag>fr</LangTag><Name>app</Name></L></Languages>");
    HeaderMap map(set);
    PackageHeader found;
    // A pack is found through its Languages entry, by the application's name and version and the
    // language tag; the pack's own name and version, app-de 1.0, play no part.
    ASSERT_EQ(map.FindLanguagePack(u"app", u"2.0", u"de", found), 0);
    EXPECT_EQ(narrow(found.GetName()), "app-de");
    // The entry of app-fr gives no Version. It doesn't match 2.0, but the same search with 0.1
    // finds it.
    EXPECT_EQ(map.FindLanguagePack(u"app", u"2.0", u"fr", found), KRT_ERR_NOTFOUND);
    ASSERT_EQ(map.FindLanguagePack(u"app", u"0.1", u"fr", found), 0);
    EXPECT_EQ(narrow(found.GetName()), "app-fr");
}

}  // namespace
