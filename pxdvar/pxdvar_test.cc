/*
 * Runs the variable store through its reads, writes, renames, cuts and copies. The first tests go
 * through pxd_var_get, pxd_var_set and pxd_var_mv, which reach the process's store because no test
 * installs another on the thread; the last two build stores of their own and call them directly.
 * Results are checked by name and by slot, since only slots show which pair a write took. Reported
 * text gathers over a whole test, so its expected value lists messages in the order the calls made
 * them.
 */
#include "pxdvar/pxdvar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fopenmkdir/diag.h"
#include "tests/support/test_support.h"

namespace pxd {
namespace {

class VarStore : public ::testing::Test {
 protected:
  // The process's store outlives a test, so without this the pairs of one would be found by the
  // next.
  void SetUp() override { pxd_var_reset(); }
  // Sets from a literal: pxd_var_set may cut the caller's own text.
  int set(const std::string& name, std::string value) {
    return pxd_var_set(name.c_str(), value.data());
  }
  // Copies the text, because the pointer pxd_var_get returns is valid only until that pair
  // changes.
  std::string get(const std::string& name) { return pxd_var_get(name.c_str()); }
  diag_capture diag;
};

TEST_F(VarStore, BeforeTheFirstWrite) {
  EXPECT_EQ(get(""), "") << "every name slot is empty: the empty name finds pair 0";
  EXPECT_EQ(get("x"), "PXD_UNDEFINED");
  // No pair carries this name yet, so the answer is the not-found text; after the first write the
  // same read finds a free pair and gives its value.
  EXPECT_EQ(get("PXD_UNDEFINED"), "PXD_UNDEFINED");
  // The rename allocates the pairs and names pair 0 but leaves the first-use flag at 1, so the
  // next set still names every pair afresh.
  EXPECT_EQ(pxd_var_mv("", "early"), 0);
  EXPECT_EQ(pxd_pxdvar_first_time_set, 1) << "reads and renames do not initialise";
  EXPECT_EQ(set("a", "1"), 0);
  EXPECT_EQ(get("early"), "PXD_UNDEFINED") << "the first write initialises over the rename";
  EXPECT_EQ(pxd_pxdvar_first_time_set, 0);
  EXPECT_EQ(diag.str(), "");
}

TEST_F(VarStore, SetGetReplaceRename) {
  EXPECT_EQ(set("title", "Home"), 0);
  EXPECT_EQ(set("Title", "Other"), 0);
  // Names match byte for byte, so case and a trailing newline make separate names: these three
  // take pairs 0, 1 and 2.
  EXPECT_EQ(set("title\n", "Third"), 0);
  EXPECT_EQ(set("title", "Again"), 0);
  EXPECT_EQ(get("title"), "Again");
  EXPECT_EQ(get("Title"), "Other");
  EXPECT_EQ(get("title\n"), "Third");
  EXPECT_STREQ(pxd_variables[0], "title") << "a replaced value keeps its pair";
  EXPECT_STREQ(pxd_variables[1], "Again");

  EXPECT_EQ(pxd_var_mv("title", "name"), 0);
  EXPECT_EQ(get("name"), "Again");
  EXPECT_EQ(get("title"), "PXD_UNDEFINED");
  // Two pairs with one name: only the lower one is reachable.
  EXPECT_EQ(pxd_var_mv("Title", "name"), 0);
  EXPECT_EQ(get("name"), "Again");
  EXPECT_EQ(set("name", "changed"), 0);
  EXPECT_STREQ(pxd_variables[1], "changed");
  EXPECT_STREQ(pxd_variables[3], "Other");
  EXPECT_EQ(diag.str(), "");
}

TEST_F(VarStore, RenameToUndefinedFreesThePair) {
  EXPECT_EQ(set("a", "kept"), 0);
  EXPECT_EQ(set("b", "2"), 0);
  // A rename touches the name and its tag, not the value, so pair 0 counts as free while still
  // holding "kept".
  EXPECT_EQ(pxd_var_mv("a", "PXD_UNDEFINED"), 0);
  EXPECT_EQ(get("PXD_UNDEFINED"), "kept") << "the lowest free pair still holds its old value";
  EXPECT_EQ(set("c", "3"), 0);
  EXPECT_STREQ(pxd_variables[0], "c") << "the freed pair is taken first";
  EXPECT_EQ(get("PXD_UNDEFINED"), "") << "pair 2 is the lowest free one now";
}

TEST_F(VarStore, LongValuesAreCutAndReported) {
  // 127 bytes and the NUL fill the 128 exactly: the longest value stored whole.
  std::string v127(127, 'v');
  EXPECT_EQ(set("ok", v127), 0);
  EXPECT_EQ(get("ok"), v127);
  EXPECT_EQ(diag.str(), "");

  std::string v200(200, 'w');
  // Called without the set helper, which would have the cut made in its own copy. The string keeps
  // its size of 200 with a NUL at index 127, hence the c_str() below.
  EXPECT_EQ(pxd_var_set("long", v200.data()), -1);
  EXPECT_EQ(std::string(v200.c_str()), std::string(127, 'w')) << "cut in the caller's text";
  EXPECT_EQ(get("long"), std::string(127, 'w'));
  EXPECT_EQ(diag.str(), "[pxdvar] pxd_set: value of variable long too long, chopped to \"" +
                            std::string(127, 'w') +
                            "\"; increase PXD_MAX_VARIABLE_SIZE (128). Returning FAILURE and "
                            "setting anyways.\n");
}

TEST_F(VarStore, LongNamesNeverMatchAgain) {
  const std::string n127(127, 'n'), n128(128, 'n');
  EXPECT_EQ(set(n127, "a"), 0);
  EXPECT_EQ(get(n127), "a");
  // The stored name has 127 bytes but the search compares all 128, so it finds no match and each
  // such set uses up another free pair: 1, then 2.
  EXPECT_EQ(set(n128, "b"), 0) << "cut without a message";
  EXPECT_EQ(set(n128, "c"), 0);
  EXPECT_EQ(get(n128), "PXD_UNDEFINED");
  EXPECT_EQ(get(n127), "a") << "the cut names sit in later pairs";
  EXPECT_STREQ(pxd_variables[3], "b");
  EXPECT_STREQ(pxd_variables[5], "c");
  EXPECT_EQ(pxd_var_mv(n128.c_str(), "x"), -1);
}

TEST_F(VarStore, FullStoreAndMissingRename) {
  for (int i = 0; i < 128; ++i) ASSERT_EQ(set("v" + std::to_string(i), "x"), 0);
  EXPECT_EQ(set("one-more", "x"), -1);
  EXPECT_EQ(get("one-more"), "PXD_UNDEFINED");
  EXPECT_EQ(set("v127", "still"), 0) << "existing names still take writes";
  EXPECT_EQ(get("v127"), "still");
  EXPECT_EQ(pxd_var_mv("nope", "x"), -1);
  // Both lines end without a newline; the long value's line comes first.
  std::string big(130, 'z');
  EXPECT_EQ(pxd_var_set("another", big.data()), -1);
  EXPECT_EQ(diag.str(),
            "[pxdvar] pxd_set: no more space on the variable stack for one-more. Increase "
            "PXD_INITIAL_VARIABLES_COUNT (128)."
            "[pxdvar] pxd_mv: variable nope not found!"
            "[pxdvar] pxd_set: value of variable another too long, chopped to \"" +
                std::string(127, 'z') +
                "\"; increase PXD_MAX_VARIABLE_SIZE (128). Returning FAILURE and setting "
                "anyways.\n"
                "[pxdvar] pxd_set: no more space on the variable stack for another. Increase "
                "PXD_INITIAL_VARIABLES_COUNT (128).");
}

// A store of one's own tells a cut value from a full store, which -1 alone cannot, and leaves
// the process's store alone; it holds what its limits say (the pxd commands' 1,024 variables of
// 4,096 bytes), names 127 bytes in every store.
TEST_F(VarStore, OwnStoreTellsWhatAWriteDid) {
  for (const store_limits limits : {PAGEMAKE_STORE_LIMITS, PXD_STORE_LIMITS}) {
    SCOPED_TRACE(limits.pairs);
    variable_store own(limits);
    const std::size_t keep = limits.value_size - 1;
    auto write = [&own](const std::string& name, std::size_t size) {
      std::string value(size, 'q');
      return own.set(name.c_str(), value.data());
    };
    EXPECT_STREQ(own.get(""), "") << "before the first write every name is empty";
    EXPECT_EQ(write("a", keep), set_outcome::stored);
    EXPECT_EQ(write("b", keep + 1), set_outcome::cut);
    // "a" and "b" hold pairs 0 and 1, so counting from 2 fills the store exactly.
    for (std::size_t i = 2; i < limits.pairs; ++i)
      ASSERT_EQ(write("v" + std::to_string(i), 1), set_outcome::stored);
    EXPECT_EQ(write("new", 1), set_outcome::full);
    EXPECT_EQ(write("newer", keep + 70), set_outcome::cut_and_full);
    EXPECT_EQ(write("a", keep + 170), set_outcome::cut) << "an existing name finds its pair";
    // Null tells a missing name apart from a variable whose value is the text PXD_UNDEFINED; get
    // returns the same text for both.
    EXPECT_EQ(own.lookup("new"), nullptr);
    EXPECT_STREQ(own.get("new"), PXD_UNDEFINED);
    EXPECT_EQ(std::string(own.lookup("b")), std::string(keep, 'q'));
    EXPECT_STREQ(own[0], "a");
    const std::string long_name(200, 'n');
    EXPECT_EQ(own.mv("a", long_name.c_str()), 0);
    EXPECT_EQ(std::string(own[0]), long_name.substr(0, 127));
    EXPECT_EQ(pxd_pxdvar_first_time_set, 1) << "the process's store was never written";
    own.reset();
    EXPECT_EQ(own.first_time_set(), 1);
    EXPECT_STREQ(own.get(""), "") << "back to empty names";
  }
}

// A copy is the store it was made from, pair for pair, however the two were written before: in
// any state, with more or fewer pairs touched, renamed or full.
TEST_F(VarStore, AssignedStoreIsTheOtherPairForPair) {
  const auto slots = [](const variable_store& s) {
    std::vector<std::string> all;
    // Walks every slot the limits allow; a store never written reads as "" in each, so it can be
    // compared too.
    for (std::size_t k = 0; k < 2 * s.limits().pairs; ++k) all.emplace_back(s[k]);
    return all;
  };
  const auto put = [](variable_store& s, const std::string& name, std::string value) {
    (void)s.set(name.c_str(), value.data());
  };
  variable_store page(PXD_STORE_LIMITS), item(PXD_STORE_LIMITS), fresh(PXD_STORE_LIMITS);
  item.assign(page);
  EXPECT_EQ(slots(item), slots(page)) << "both never written";
  put(page, "title", "Home");
  put(page, "root", "./");
  item.assign(page);
  EXPECT_EQ(slots(item), slots(page));
  for (int i = 0; i < 40; ++i) put(item, "member" + std::to_string(i), "v");
  ASSERT_EQ(item.mv("title", "old"), 0);
  // Title, root and the 40 members hold pairs 0 to 41, so this value lands in pair 42. The write
  // must count that pair as touched, or the next assign would copy only 42 pairs and leave the
  // value behind.
  put(item, PXD_UNDEFINED, "a value in the first free pair, which keeps its name");
  item.assign(page);
  EXPECT_EQ(slots(item), slots(page)) << "the item's own pairs gone again";
  EXPECT_STREQ(item.get("title"), "Home");
  // The source was never written, so the tables are replaced whole instead of pair by pair.
  item.assign(fresh);
  EXPECT_EQ(slots(item), slots(fresh)) << "back to a store never written";
  EXPECT_EQ(item.first_time_set(), 1);
  variable_store small;
  // Takes over the smaller limits as well, from 1,024 pairs down to 128.
  item.assign(small);
  EXPECT_EQ(item.limits().pairs, small.limits().pairs);
  EXPECT_EQ(slots(item), slots(small));
}

}  // namespace
}  // namespace pxd
