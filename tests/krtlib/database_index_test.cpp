#include "krtlib/database_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/xml_document_builder.h"
#include "common/xml_writer.h"
#include "host/fault_injection.h"
#include "krtlib/database_index_writer.h"
#include "krtlib/package_database.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;

// Tells a null from an empty text, so the two count as different answers. The cast keeps just the
// low byte of each character, which is enough for the ASCII used here.
std::string text(const char16_t* value) {
    if (value == nullptr)
        return "(none)";
    std::string out;
    for (; *value != 0; ++value)
        out += static_cast<char>(*value);
    return out;
}

// A package header with whatever the readers of every operation ask for, some of it
// broken on purpose (an entry without a name reads as KRT_ERR_CORRUPT).
std::string headerXml(const std::string& name, const std::string& version) {
    return "<KRTHeader><Name>" + name + "</Name><Version>" + version +
           "</Version><Description>The " + name +
           " package &amp; more</Description><Dependencies><Dependency><Name>base</Name>"
           "<Version>1.0</Version><Slave/></Dependency><Dependency><Version>2</Version>"
           "</Dependency></Dependencies><Languages><Language><LangTag>de</LangTag><Name>" +
           name + "-core</Name></Language></Languages><Predecessors><Predecessor><Name>old-" +
           name + "</Name></Predecessor></Predecessors><Devices><Device>dev-" + name +
           "</Device></Devices><Files><File><Name>C:\\" + name +
           "\\a.txt</Name><SHASum>0123456789abcdef0123456789abcdef01234567</SHASum><Mode>100644"
           "</Mode></File><File><Name>C:\\" +
           name +
           "\\b.txt</Name></File><File><Mode>100644</Mode></File></Files>"
           "<PreRemove>echo " +
           name + "</PreRemove></KRTHeader>";
}

std::unique_ptr<PackageHeader> headerOf(const std::string& xml) {
    XmlDocumentBuilder builder;
    // EXPECT, because gtest's ASSERT macros work only in functions that return void.
    EXPECT_EQ(builder.Feed(xml.data(), xml.size()), XML_OK) << xml;
    auto header = std::make_unique<PackageHeader>();
    header->Take(builder.Finish());
    return header;
}

// A set read in full, whose tree a test may look at and take.
class TreeSet : public HeaderSet {
  public:
    using HeaderSet::Root;
    using HeaderSet::TakeRoot;
};

// The document `xml` as a save lays it out, at any depth.
std::string savedLayout(const std::string& xml) {
    XmlDocumentBuilder builder(1000);
    EXPECT_EQ(builder.Feed(xml.data(), xml.size()), XML_OK) << xml;
    const std::unique_ptr<XmlNode> root = builder.Finish();
    XmlStringWriter saved;
    std::vector<uint64_t> positions;
    EXPECT_EQ(WriteDocument(root.get(), saved, positions), XML_OK) << xml;
    return saved.bytes();
}

// `levels` elements, each inside the one before.
std::string nestedElements(int levels) {
    std::string xml;
    for (int i = 0; i < levels; ++i)
        xml = "<X>" + xml + "</X>";
    return xml;
}

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

class DatabaseIndexTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        fs::create_directories(onDriveC("WINDOWS"));
    }

    std::string dbPath() const { return onDriveC("WINDOWS/vxqkrt.db"); }
    // Outside drive C, so removing the database leaves its index behind.
    std::string indexPath() const { return root_ + "/cache/vxqkrt.idx"; }
    std::string database() const { return test_support::readHostFile(dbPath()); }

    // A database of `names` at `version`, saved by the program (which writes its index).
    void install(const std::vector<std::string>& names, const std::string& version = "1.0") {
        // No Commit() is needed here: callers find the database on disk once `db` has gone out of
        // scope.
        PackageDatabase db(lock_);
        ASSERT_EQ(db.status(), 0);
        for (const std::string& name : names)
            ASSERT_EQ(db.AddHeader(*headerOf(headerXml(name, version))), 0);
    }

    // Everything the readers answer for the database as it is loaded now.
    std::string answers() {
        PackageDatabase db(lock_);
        return answersOf(db, db.status());
    }

    // Everything the readers answer for `db`, loaded with `status`.
    static std::string answersOf(HeaderSet& db, int status) {
        std::string out = "status " + std::to_string(status) + "\n";
        for (XmlNode* e = db.FirstHeader(); e != nullptr; e = HeaderSet::NextHeader(e)) {
            PackageHeader header(e);
            out += text(header.GetName()) + " " + text(header.GetVersion()) + " " +
                   text(header.GetDescription()) + "\n";
            DependencyEntryList dependencies;
            out += " dependencies " + std::to_string(header.GetDependencies(dependencies));
            for (const DependencyEntry* d : dependencies)
                out += " " + text(d->Name.text()) + "/" + text(d->Version.text()) +
                       (d->Slave ? "/slave" : "");
            LanguageEntryList languages;
            out += "\n languages " + std::to_string(header.GetLanguages(languages));
            for (const LanguageEntry* l : languages)
                out += " " + text(l->LangTag.text()) + "/" + text(l->Name.text());
            WideStringList predecessors;
            out += "\n predecessors " + std::to_string(header.GetPredecessors(predecessors));
            for (const char16_t* p : predecessors)
                out += " " + text(p);
            FileEntryList files;
            out += "\n files " + std::to_string(header.GetFiles(files));
            for (const FileEntry* f : files) {
                out += " " + text(f->Name.text()) + "/" + std::to_string(f->Mode) + "/" +
                       text(f->SHASum.text());
                PackageHeader owner;
                out += "/owner " + std::to_string(db.FindByFile(f->Name.text(), owner)) + " " +
                       text(owner.GetName());
            }
            PackageHeader found;
            out += "\n by name " + std::to_string(db.FindByName(header.GetName(), found)) + " " +
                   text(found.GetVersion()) + " script " + text(header.GetValue(u"PreRemove")) +
                   "\n";
        }
        PackageHeader device;
        out += "device " + std::to_string(db.FindByDevice(u"dev-beta", device)) + " " +
               text(device.GetName()) + "\n";
        return out;
    }

    // The answers of the database read in full into a tree, as a load without an index
    // read it before the index was written from one pass; in `index` the index the writer
    // of a save makes from that tree, when the file's bytes are what saving it writes
    // (else empty).
    std::string treeAnswers(std::string& index) {
        index.clear();
        fs::remove(indexPath());
        std::unique_ptr<host::File> file;
        EXPECT_EQ(host::openFile(u"C:\\WINDOWS\\vxqkrt.db", host::OpenMode::readOnly(),
                                 host::Share::DenyNone, file),
                  0);
        TreeSet tree;
        const int code = tree.LoadFromDescriptor(*file);
        const std::string out = answersOf(tree, code == 0 ? 0 : KRT_ERR_INTERNAL);
        XmlStringWriter saved;
        std::vector<uint64_t> positions;
        if (code == 0 && WriteDocument(&tree.Root(), saved, positions) == XML_OK &&
            saved.bytes() == database()) {
            WriteIndexAfterSave(tree.TakeRoot(), positions, *file);
            if (fs::exists(indexPath()))
                index = test_support::readHostFile(indexPath());
        }
        fs::remove(indexPath());
        return out;
    }

    // The answers of a full read, with no index.
    std::string answersWithoutIndex() {
        // The full read that follows writes the index anew, so a load after this call can go
        // through an index again.
        fs::remove(indexPath());
        return answers();
    }

    // Whether the database loads through the index as it stands.
    bool indexed() {
        PackageDatabase db(lock_);
        return DatabaseIndex::Of(db.FirstHeader(), kept_) != nullptr;
    }

    OperationLock lock_;  // a witness only: these tests run alone
    const DatabaseIndex::Header* kept_ = nullptr;
};

TEST_F(DatabaseIndexTest, AnswersAsAFullReadAndSavesTheSameBytes) {
    install({"alpha", "beta", "gamma"});
    ASSERT_TRUE(fs::exists(indexPath()));
    // Without this, both texts compared below could come from full reads and prove nothing.
    ASSERT_TRUE(indexed());
    const std::string expected = answers();
    EXPECT_NE(expected.find("dependencies 5 base/1.0/slave"), std::string::npos) << expected;
    EXPECT_EQ(answersWithoutIndex(), expected);

    // The same change through the index and through a full read writes the same file.
    const std::string original = database();
    // Takes out an entry that came from the database, adds a new one and puts the taken one back,
    // so the saved file mixes untouched, new and moved entries. `taken` has to stay readable after
    // it has left the database.
    const auto change = [this] {
        PackageDatabase db(lock_);
        PackageHeader taken;
        ASSERT_EQ(db.TakeByName(u"beta", taken), 0);
        ASSERT_EQ(db.AddHeader(*headerOf(headerXml("delta", "2.0"))), 0);
        ASSERT_EQ(db.AddHeader(taken), 0);
    };
    // answersWithoutIndex() removed the index above; its load must have written one, or the change
    // would not go through an index.
    ASSERT_TRUE(indexed());
    change();
    const std::string throughIndex = database();
    ASSERT_TRUE(indexed());
    const std::string indexedAnswers = answers();

    test_support::writeHostFile(dbPath(), original);
    fs::remove(indexPath());
    change();
    EXPECT_EQ(database(), throughIndex);
    EXPECT_EQ(answersWithoutIndex(), indexedAnswers);
}

TEST_F(DatabaseIndexTest, HandChangesToTheDatabaseAreSeen) {
    const std::string added = "\t" + std::string("<KRTHeader>\n\t\t<Name>\n\t\t\tbyhand\n") +
                              "\t\t</Name>\n\t\t<Files>\n\t\t</Files>\n\t</KRTHeader>\n";
    static const struct {
        const char* name;
        std::string (*edit)(const std::string& db, const std::string& older,
                            const std::string& added);
    } cases[] = {
        {"a package added",
         [](const std::string& db, const std::string&, const std::string& add) {
             return db.substr(0, db.rfind("</KRTHeaderSet>")) + add + "</KRTHeaderSet>\n";
         }},
        {"a package removed",
         [](const std::string& db, const std::string&, const std::string&) {
             const size_t from = db.find("\t<KRTHeader>", 1);
             const size_t to = db.find("\t<KRTHeader>", from + 1);
             return db.substr(0, from) + db.substr(to);
         }},
        {"an older copy of the same size",
         [](const std::string&, const std::string& older, const std::string&) { return older; }},
        {"cut short", [](const std::string& db, const std::string&,
                         const std::string&) { return db.substr(0, db.size() / 2); }},
        {"written differently",
         [](const std::string& db, const std::string&, const std::string&) {
             std::string out;
             for (char c : db)
                 if (c != '\t')
                     out += c;
             return out;
         }},
    };
    for (const auto& c : cases) {
        fs::remove(dbPath());
        install({"alpha", "beta", "gamma"}, "1.0");
        const std::string older = database();
        fs::remove(dbPath());
        install({"alpha", "beta", "gamma"}, "2.0");
        ASSERT_EQ(older.size(), database().size());
        ASSERT_TRUE(indexed()) << c.name;
        struct stat saved {};
        ASSERT_EQ(::stat(dbPath().c_str(), &saved), 0);

        // Written in place, with the modification time set back: only the change time
        // tells.
        const std::string edited = c.edit(database(), older, added);
        test_support::writeHostFile(dbPath(), edited);
        const struct timespec times[2] = {saved.st_atim, saved.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, dbPath().c_str(), times, 0), 0);

        const std::string seen = answers();
        EXPECT_EQ(database(), edited) << c.name;  // a load writes nothing over it
        EXPECT_EQ(answersWithoutIndex(), seen) << c.name;
        EXPECT_NE(seen.find(std::string(c.name) == "cut short" ? "status 31" : "status 0"),
                  std::string::npos)
            << c.name << "\n"
            << seen;
    }
}

TEST_F(DatabaseIndexTest, DamagedIndexIsIgnoredAndRebuilt) {
    install({"alpha", "beta"});
    const std::string expected = answers();
    const std::string index = test_support::readHostFile(indexPath());
    ASSERT_GT(index.size(), 100u);
    std::vector<std::string> damaged = {"", "junk", index.substr(0, 40)};
    // Every seventh offset gives a shortened copy and one with a changed byte; XOR with 0x41 never
    // leaves a byte as it was. An index of 700 bytes would give 100 offsets and so 200 copies
    // besides the three above.
    for (size_t at = 0; at < index.size(); at += 7) {
        damaged.push_back(index.substr(0, at));
        std::string flipped = index;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x41);
        damaged.push_back(flipped);
    }
    for (const std::string& bytes : damaged) {
        test_support::writeHostFile(indexPath(), bytes);
        ASSERT_EQ(answers(), expected) << bytes.size();
        // The full read has written a sound index again.
        EXPECT_TRUE(indexed()) << bytes.size();
    }
}

TEST_F(DatabaseIndexTest, DatabaseChangedUnderTheOperationIsNotTrusted) {
    install({"alpha", "beta"});
    PackageDatabase db(lock_);
    ASSERT_TRUE(DatabaseIndex::Of(db.FirstHeader(), kept_) != nullptr);
    // Same size, other content: what the index says no longer holds.
    std::string changed = database();
    changed[changed.find("alpha")] = 'A';
    test_support::writeHostFile(dbPath(), changed);

    PackageHeader taken;
    // Finding and taking the package still works; the change shows once its files are asked for.
    // Commit() then refuses too, so the changed file is not overwritten.
    ASSERT_EQ(db.TakeByName(u"beta", taken), 0);
    FileEntryList files;
    EXPECT_EQ(taken.GetFiles(files), KRT_ERR_IO);
    EXPECT_EQ(db.Commit(), KRT_ERR_IO);
    EXPECT_EQ(database(), changed);
}

TEST_F(DatabaseIndexTest, TheIndexIsReplacedWithoutFlushesAndNeverThroughALink) {
    install({"alpha"});
    // Whatever lies in the new index's place is not written through.
    const std::string victim = hostPath("victim");
    test_support::writeHostFile(victim, "victim");
    fs::create_symlink(victim, indexPath() + ".new");
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    {
        auto db = std::make_unique<PackageDatabase>(lock_);
        ASSERT_EQ(db->AddHeader(*headerOf(headerXml("beta", "1.0"))), 0);
        ASSERT_EQ(db->Commit(), 0);
        test_support::ScopedFileSystem scoped(faults);
        faults.clear();
        db.reset();  // the index of the last save is written as the operation ends
    }
    // The index is only ever a copy of the database: nothing is forced to the disk.
    EXPECT_EQ(faults.calls(host::FileOperation::Sync), 0u);
    EXPECT_EQ(faults.calls(host::FileOperation::SyncDirectory), 0u);
    EXPECT_EQ(faults.calls(host::FileOperation::Rename), 1u);
    EXPECT_EQ(test_support::readHostFile(victim), "victim");
    EXPECT_FALSE(fs::exists(fs::symlink_status(indexPath() + ".new")));
    struct stat status {};
    ASSERT_EQ(::lstat(indexPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_TRUE(indexed());
    EXPECT_EQ(answers(), answersWithoutIndex());
}

// A load without an index writes it from one pass over the file: the same bytes the
// writer of a save makes from the tree of a full read, and only for a file laid out as a
// save writes it; every database, damaged or not, answers as a full read answers.
TEST_F(DatabaseIndexTest, OnePassWritesTheIndexOfTheTree) {
    install({"alpha", "beta", "gamma"});
    const std::string saved = database();
    const size_t first = saved.find("\t<KRTHeader>");
    const std::string alpha = saved.substr(first, saved.find("\t<KRTHeader>", first + 1) - first);
    const auto header = [](const std::string& inner) {
        return "<KRTHeader><Name>odd</Name>" + inner + "</KRTHeader>";
    };
    const auto set = [](const std::string& inner) {
        return savedLayout("<KRTHeaderSet>" + inner + "</KRTHeaderSet>");
    };
    // Big enough to be read on several threads, with headers and a line across the
    // pieces the file is read in, and one damaged header far into it.
    std::string many;
    for (int i = 0; i < 4000; ++i)
        many += replaced(alpha, "alpha", "alpha" + std::to_string(i));
    const std::string longLine =
        set(header("<Description>" + std::string(200 * 1024, 'd') + "</Description>"));
    const std::string big = replaced(saved, "\t<KRTHeader>", many + "\t<KRTHeader>");
    ASSERT_GT(big.size(), 2u << 20);
    const std::string damagedFarIn =
        replaced(big, "alpha3999\n\t\t</Name>", "alpha3999\n\t\t</Nme>");
    static const int corrupt = KRT_ERR_INTERNAL;
    const struct {
        const char* name;
        std::string contents;
        bool indexed;
        int status;
    } cases[] = {
        {"thousands of headers", big, true, 0},
        {"one line longer than a piece", longLine, true, 0},
        {"thousands of headers, one damaged far in", damagedFarIn, false, corrupt},
        {"as saved", saved, true, 0},
        {"no headers", "<KRTHeaderSet>\n</KRTHeaderSet>\n", true, 0},
        {"another root name",
         replaced(replaced(saved, "<KRTHeaderSet>", "<Set>"), "</KRTHeaderSet>", "</Set>"), true,
         0},
        {"a name twice", replaced(saved, "\t<KRTHeader>", alpha + "\t<KRTHeader>"), true, 0},
        {"another element among the headers", set("<Other><Name>x</Name></Other>" + header("")),
         true, 0},
        {"escapes, empty elements and text beside elements",
         set(header("<Description>a &lt; b &amp; ]]&gt; c</Description><Files/><Custom>"
                    "x<Deep>y</Deep>z</Custom>")),
         true, 0},
        {"text other than ASCII", set(header("<Version>\xC3\xA9t\xC3\xA9</Version>")), true, 0},
        {"nested as deep as a read allows", set(header(nestedElements(62))), true, 0},
        {"nested one level deeper", set(header(nestedElements(63))), false, corrupt},
        {"text beside the headers", set("loose" + header("")), false, 0},
        {"cut short", saved.substr(0, saved.size() / 2), false, corrupt},
        {"cut inside the first line", saved.substr(0, 5), false, corrupt},
        {"the last line end missing", saved.substr(0, saved.size() - 1), false, 0},
        {"bad XML", replaced(saved, "</Version>", "</Versio>"), false, corrupt},
        {"written differently", replaced(saved, "\t\t<Name>\n\t\t\talpha", "\t\t<Name>alpha"),
         false, 0},
        {"data after the root", saved + "junk\n", false, 0},
        {"a comment line first", ";note\n" + saved, false, 0},
        {"a declaration first", "<?xml version=\"1.0\"?>\n" + saved, false, 0},
        {"an attribute", replaced(saved, "\t<KRTHeader>", "\t<KRTHeader id=\"1\">"), false, 0},
        {"another escape", replaced(saved, "&amp;", "&#38;"), false, 0},
        {"lines ended by CR LF", replaced(saved, "\t\t<Name>\n", "\t\t<Name>\r\n"), false, 0},
        {"a header line at the root's depth", replaced(saved, "\t\t<Version>", "\t<Version>"),
         false, 0},
        {"a root closed at once", "<KRTHeaderSet/>\n", false, 0},
        {"an empty file", "", false, corrupt},
    };
    for (const auto& c : cases) {
        test_support::writeHostFile(dbPath(), c.contents);
        std::string expected;
        const std::string tree = treeAnswers(expected);
        EXPECT_EQ(!expected.empty(), c.indexed) << c.name;
        EXPECT_NE(tree.find("status " + std::to_string(c.status) + "\n"), std::string::npos)
            << c.name << "\n"
            << tree;

        EXPECT_EQ(answers(), tree) << c.name;
        const std::string written =
            fs::exists(indexPath()) ? test_support::readHostFile(indexPath()) : "";
        EXPECT_TRUE(written == expected)
            << c.name << ": " << written.size() << " bytes, " << expected.size() << " expected";
        {
            // The load that wrote the index went on through it, and so does the next.
            PackageDatabase db(lock_);
            if (db.FirstHeader() != nullptr) {
                EXPECT_EQ(DatabaseIndex::Of(db.FirstHeader(), kept_) != nullptr, c.indexed)
                    << c.name;
            }
        }
        EXPECT_EQ(answers(), tree) << c.name;
        EXPECT_EQ(database(), c.contents) << c.name;  // a load writes nothing over it
    }
}

}  // namespace
