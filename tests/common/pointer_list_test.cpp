#include "common/pointer_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/dynamic_array.h"
#include "tests/common/status_printer.h"

namespace {

// A full array multiplies its capacity by the factor and truncates: from 3 with 1.5, the fourth
// insertion gives 4 (4.5 cut), the fifth 6, the seventh 9. An initial size of 0 still yields 1 on
// the first insertion.
TEST(DynamicArrayTest, CapacityFollowsTheGrowthRule) {
    static const struct {
        std::size_t initial;
        float factor;
        std::vector<std::size_t> capacities;  // after each insertion
    } cases[] = {
        {1, 2.0f, {1, 2, 4, 4, 8, 8, 8, 8, 16}},
        // Truncation would not grow, so +1 until 1.1 x capacity gains a whole element.
        {1, 1.1f, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                   18, 19, 20, 22, 22, 24, 24, 26, 26, 28, 28, 30, 30, 33, 33, 33, 36}},
        {3, 1.5f, {3, 3, 3, 4, 6, 6, 9, 9}},
        {0, 2.0f, {1, 2, 4}},
    };
    for (const auto& c : cases) {
        DynamicArray<int> array(c.initial, c.factor);
        // The initial size takes effect at the first insertion, not at construction.
        EXPECT_EQ(array.capacity(), 0u) << "initial " << c.initial;
        for (std::size_t i = 0; i < c.capacities.size(); ++i) {
            ASSERT_EQ(array.append(static_cast<int>(i)), StatusCode::Ok);
            EXPECT_EQ(array.capacity(), c.capacities[i])
                << "initial " << c.initial << " factor " << c.factor << " count " << i + 1;
        }
    }
}

TEST(DynamicArrayTest, InsertAndRemoveKeepOrder) {
    // A move-only element type proves that growing and shifting move the elements; copying would
    // not compile.
    DynamicArray<std::unique_ptr<int>> array;
    ASSERT_EQ(array.append(std::make_unique<int>(1)), StatusCode::Ok);
    ASSERT_EQ(array.append(std::make_unique<int>(3)), StatusCode::Ok);
    ASSERT_EQ(array.insert(1, std::make_unique<int>(2)), StatusCode::Ok);
    // With three elements, index 4 lies beyond even the append position. DynamicArray refuses it,
    // whereas PointerList below appends for such an index.
    EXPECT_EQ(array.insert(4, std::make_unique<int>(9)), StatusCode::NotFound);
    ASSERT_EQ(array.count(), 3u);
    EXPECT_EQ(**array.get(0), 1);
    EXPECT_EQ(**array.get(1), 2);
    EXPECT_EQ(**array.get(2), 3);
    EXPECT_EQ(array.get(3), nullptr);

    EXPECT_EQ(array.remove(3), StatusCode::NotFound);
    ASSERT_EQ(array.remove(0), StatusCode::Ok);
    EXPECT_EQ(**array.get(0), 2);
    EXPECT_EQ(array.count(), 2u);
}

// Reads through the stored pointers, so it compares values and not addresses. The range loop works
// on lists created without iterator slots, and on a failed list it visits nothing.
std::vector<int> contents(const PointerList<int>& list) {
    std::vector<int> values;
    for (int* item : list) {
        values.push_back(*item);
    }
    return values;
}

class PointerListTest : public ::testing::Test {
  protected:
    // Lists under test hold addresses into this array, so it must outlive them; as a fixture
    // member it does. Each value is its index plus 10.
    int items_[6] = {10, 11, 12, 13, 14, 15};
};

TEST_F(PointerListTest, InsertPlacesItemsAndRefusesBadArguments) {
    PointerList<int> list;
    static const struct {
        int index;
        int item;  // index into items_, -1 for null
        StatusCode expected;
        std::vector<int> after;
    } cases[] = {
        {0, 0, StatusCode::Ok, {10}},
        {5, 1, StatusCode::Ok, {10, 11}},  // beyond the count appends
        {0, 2, StatusCode::Ok, {12, 10, 11}},
        {1, 3, StatusCode::Ok, {12, 13, 10, 11}},
        {-1, 4, StatusCode::BadArgument, {12, 13, 10, 11}},
        {0, -1, StatusCode::BadArgument, {12, 13, 10, 11}},
    };
    for (const auto& c : cases) {
        int* item = c.item < 0 ? nullptr : &items_[c.item];
        EXPECT_EQ(list.insert(c.index, item), c.expected) << "insert at " << c.index;
        EXPECT_EQ(contents(list), c.after) << "insert at " << c.index;
    }
    // The plain list stores the caller's own pointer.
    EXPECT_EQ(list.get(0), &items_[2]);
    // Four inserts were accepted, so 4 is the first index past the end.
    EXPECT_EQ(list.get(4), nullptr);
    EXPECT_EQ(list.get(-1), nullptr);
}

TEST_F(PointerListTest, RemoveReportsOutOfRangeAndChangesNothing) {
    PointerList<int> list;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(list.append(&items_[i]), StatusCode::Ok);
    }
    static const struct {
        const char* step;
        StatusCode expected;
        std::vector<int> after;
    } cases[] = {
        {"remove 5", StatusCode::NotFound, {10, 11, 12}},
        {"remove 3", StatusCode::NotFound, {10, 11, 12}},
        {"remove -1", StatusCode::BadArgument, {10, 11, 12}},
        {"remove 1", StatusCode::Ok, {10, 12}},
        {"remove last", StatusCode::Ok, {10}},
        {"remove first", StatusCode::Ok, {}},
        {"remove first", StatusCode::NotFound, {}},
        {"remove last", StatusCode::NotFound, {}},
    };
    for (const auto& c : cases) {
        std::string step = c.step;
        // The two words must be matched first, because std::stoi throws on text without a number.
        // For the rest, substr(7) drops "remove " and leaves the index, so "remove -1" passes -1.
        StatusCode code = step == "remove first"  ? list.removeFirst()
                          : step == "remove last" ? list.removeLast()
                                                  : list.remove(std::stoi(step.substr(7)));
        EXPECT_EQ(code, c.expected) << step;
        EXPECT_EQ(contents(list), c.after) << step;
    }
}

// Records every duplicate and release so the hooks' use can be checked.
class RecordingList : public PointerList<int> {
  public:
    ~RecordingList() override { releaseAll(); }
    std::vector<std::string> log;
    bool failDuplicates = false;

  protected:
    // Hands back the same pointer instead of a copy, so tests can compare addresses and a release
    // has nothing to free. Null tells the list that duplication failed; the attempt is logged
    // either way.
    int* duplicateElement(int* item) override {
        log.push_back("dup " + std::to_string(*item));
        return failDuplicates ? nullptr : item;
    }
    void releaseElement(int* item) override { log.push_back("rel " + std::to_string(*item)); }
};

TEST_F(PointerListTest, ClearReleasesFromTheLastDown) {
    RecordingList list;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(list.append(&items_[i]), StatusCode::Ok);
    }
    ASSERT_EQ(list.clear(), StatusCode::Ok);
    EXPECT_EQ(list.log, (std::vector<std::string>{"dup 10", "dup 11", "dup 12", "rel 12", "rel 11",
                                                  "rel 10"}));
    EXPECT_EQ(list.count(), 0);
}

TEST_F(PointerListTest, FailedDuplicateLatchesOutOfMemory) {
    RecordingList list;
    ASSERT_EQ(list.append(&items_[0]), StatusCode::Ok);
    list.failDuplicates = true;
    EXPECT_EQ(list.append(&items_[1]), StatusCode::OutOfMemory);
    list.failDuplicates = false;
    // The list now refuses all work and answers nothing.
    EXPECT_EQ(list.status(), StatusCode::OutOfMemory);
    EXPECT_EQ(list.append(&items_[2]), StatusCode::OutOfMemory);
    EXPECT_EQ(list.remove(0), StatusCode::OutOfMemory);
    EXPECT_EQ(list.clear(), StatusCode::OutOfMemory);
    EXPECT_EQ(list.get(0), nullptr);
    EXPECT_TRUE(contents(list).empty());
}

TEST_F(PointerListTest, CopyingListStoresIndependentCopies) {
    CopyingPointerList<std::string> list;
    std::string text = "first";
    ASSERT_EQ(list.append(&text), StatusCode::Ok);
    text = "changed";
    ASSERT_NE(list.get(0), &text);
    EXPECT_EQ(*list.get(0), "first");
    ASSERT_EQ(list.remove(0), StatusCode::Ok);
}

// Counts live instances so that deletion by the owning list can be seen.
struct Counted {
    explicit Counted(int* live) : live(live) { ++*live; }
    ~Counted() { --*live; }
    int* live;
};

TEST_F(PointerListTest, OwningListDeletesItsElements) {
    int live = 0;
    {
        OwningPointerList<Counted> list;
        ASSERT_EQ(list.append(std::make_unique<Counted>(&live)), StatusCode::Ok);
        ASSERT_EQ(list.append(std::make_unique<Counted>(&live)), StatusCode::Ok);
        EXPECT_EQ(list.insert(-1, std::make_unique<Counted>(&live)), StatusCode::BadArgument);
        EXPECT_EQ(live, 2);  // the refused one was destroyed, not leaked
        ASSERT_EQ(list.remove(0), StatusCode::Ok);
        EXPECT_EQ(live, 1);
    }
    EXPECT_EQ(live, 0);
}

}  // namespace
