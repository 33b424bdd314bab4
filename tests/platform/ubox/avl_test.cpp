// avl: the tree stays a balanced search tree whose list agrees with it
// through any mix of insertions and deletions, with and without duplicates;
// lookups in every mode; the iteration macros; the text comparator.
#include <libubox/avl-cmp.h>
#include <libubox/avl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

struct item {
    int key = 0;
    int serial = 0; // order of insertion, to tell duplicates apart
    avl_node node{};
};

int cmp_marker;

int compare_ints(const void *a, const void *b, void *ptr) {
    EXPECT_EQ(ptr, &cmp_marker); // the tree hands its cmp_ptr through
    int x = *static_cast<const int *>(a);
    int y = *static_cast<const int *>(b);
    return x < y ? -1 : x > y;
}

struct tree {
    avl_tree t{};
    explicit tree(bool dups) { avl_init(&t, compare_ints, dups, &cmp_marker); }
};

// Height of the subtree under n, checking every node on the way: parent
// links, the search order, the stored balance against the real heights.
int checked_height(const avl_node *n, const avl_node *parent,
                   std::vector<const avl_node *> *order) {
    if (!n)
        return 0;
    EXPECT_EQ(n->parent, parent);
    int left = checked_height(n->left, n, order);
    order->push_back(n);
    int right = checked_height(n->right, n, order);
    EXPECT_EQ(n->balance, right - left);
    EXPECT_LE(std::abs(right - left), 1);
    return 1 + std::max(left, right);
}

// The whole structure, against the reference: (key, serial) in order.
void expect_consistent(const tree &tr, const std::vector<std::pair<int, int>> &expected) {
    std::vector<const avl_node *> in_order;
    int height = checked_height(tr.t.root, nullptr, &in_order);
    ASSERT_EQ(in_order.size(), expected.size());
    EXPECT_EQ(tr.t.count, expected.size());
    // An AVL tree of n nodes is at most about 1.44 log2(n + 2) high.
    EXPECT_LE(height, 1.45 * std::log2(double(expected.size()) + 2) + 1);
    const list_head *at = tr.t.list_head.next;
    for (size_t i = 0; i < in_order.size(); ++i) {
        ASSERT_EQ(at, &in_order[i]->list) << "list and tree disagree at " << i;
        const item *e = container_of(in_order[i], item, node);
        EXPECT_EQ(e->key, expected[i].first);
        EXPECT_EQ(e->serial, expected[i].second);
        EXPECT_EQ(e->node.leader, i == 0 || expected[i - 1].first != e->key);
        at = at->next;
    }
    EXPECT_EQ(at, &tr.t.list_head);
    EXPECT_EQ(tr.t.list_head.prev->next, &tr.t.list_head);
}

struct random_case {
    const char *name;
    bool dups;
    int key_range; // small ranges give many equal keys
    int operations;
    unsigned seed;
};

TEST(UboxAvl, RandomInsertionsAndDeletionsKeepEveryInvariant) {
    const random_case cases[] = {
        {"unique keys, wide range", false, 100000, 3000, 1},
        {"unique keys, many refusals", false, 50, 2000, 2},
        {"duplicates, few keys", true, 8, 2000, 3},
        {"duplicates, wide range", true, 5000, 3000, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tree tr(c.dups);
        std::vector<item> pool(size_t(c.operations));
        std::vector<item *> present;
        std::multimap<int, int> reference; // key -> serial, in insertion order
        std::mt19937 random(c.seed);
        int serial = 0;
        for (int op = 0; op < c.operations; ++op) {
            bool remove = !present.empty() && random() % 3 == 0;
            if (remove) {
                size_t pick = random() % present.size();
                item *e = present[pick];
                avl_delete(&tr.t, &e->node);
                auto range = reference.equal_range(e->key);
                for (auto it = range.first; it != range.second; ++it) {
                    if (it->second == e->serial) {
                        reference.erase(it);
                        break;
                    }
                }
                present.erase(present.begin() + long(pick));
            } else {
                item *e = &pool[size_t(op)];
                e->key = int(random() % unsigned(c.key_range));
                e->serial = serial++;
                e->node.key = &e->key;
                bool known = reference.count(e->key) > 0;
                int rc = avl_insert(&tr.t, &e->node);
                if (known && !c.dups) {
                    EXPECT_EQ(rc, -1);
                    continue;
                }
                ASSERT_EQ(rc, 0);
                reference.emplace(e->key, e->serial);
                present.push_back(e);
            }
            if (op % 97 == 0 || op == c.operations - 1) {
                std::vector<std::pair<int, int>> expected(reference.begin(), reference.end());
                expect_consistent(tr, expected);
                if (HasFatalFailure() || HasNonfatalFailure())
                    return;
            }
        }
        // Empty it again, from the root each time (the hardest deletion).
        while (tr.t.root)
            avl_delete(&tr.t, tr.t.root);
        EXPECT_EQ(tr.t.count, 0u);
        EXPECT_TRUE(avl_is_empty(&tr.t));
        EXPECT_EQ(tr.t.list_head.next, &tr.t.list_head);
    }
}

// Builds a tree of the given keys; the items live in the returned vector.
std::vector<item> fill(tree *tr, const std::vector<int> &keys) {
    std::vector<item> items(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        items[i].key = keys[i];
        items[i].serial = int(i);
        items[i].node.key = &items[i].key;
        EXPECT_EQ(avl_insert(&tr->t, &items[i].node), 0);
    }
    return items;
}

int serial_of(const avl_node *n) {
    return n ? container_of(n, item, node)->serial : -1;
}

TEST(UboxAvl, LookupsFindTheFirstEqualOrTheNearestNeighbour) {
    tree tr(true);
    std::vector<item> items = fill(&tr, {30, 10, 20, 20, 40}); // serials 0..4
    struct lookup_case {
        int key;
        int equal, lessequal, greaterequal; // serials, -1 for none
    };
    const lookup_case cases[] = {
        {5, -1, -1, 1}, {10, 1, 1, 1}, {15, -1, 1, 2},  {20, 2, 2, 2},
        {25, -1, 3, 0}, {40, 4, 4, 4}, {45, -1, 4, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(serial_of(avl_find(&tr.t, &c.key)), c.equal);
        EXPECT_EQ(serial_of(avl_find_lessequal(&tr.t, &c.key)), c.lessequal);
        EXPECT_EQ(serial_of(avl_find_greaterequal(&tr.t, &c.key)), c.greaterequal);
        item *e = avl_find_element(&tr.t, &c.key, e, node);
        EXPECT_EQ(e ? e->serial : -1, c.equal);
        e = avl_find_le_element(&tr.t, &c.key, e, node);
        EXPECT_EQ(e ? e->serial : -1, c.lessequal);
        e = avl_find_ge_element(&tr.t, &c.key, e, node);
        EXPECT_EQ(e ? e->serial : -1, c.greaterequal);
    }
    tree empty(false);
    int key = 1;
    EXPECT_EQ(avl_find(&empty.t, &key), nullptr);
    EXPECT_EQ(avl_find_lessequal(&empty.t, &key), nullptr);
    EXPECT_EQ(avl_find_greaterequal(&empty.t, &key), nullptr);
}

TEST(UboxAvl, RefusedDuplicateLeavesTheTreeAsItWas) {
    tree tr(false);
    std::vector<item> items = fill(&tr, {2, 1, 3});
    item again;
    again.key = 1;
    again.serial = 9;
    again.node.key = &again.key;
    EXPECT_EQ(avl_insert(&tr.t, &again.node), -1);
    expect_consistent(tr, {{1, 1}, {2, 0}, {3, 2}});
}

TEST(UboxAvl, DeletingALeaderHandsTheLeadToTheNextEqual) {
    tree tr(true);
    std::vector<item> items = fill(&tr, {5, 5, 5, 7});
    avl_delete(&tr.t, &items[0].node);
    EXPECT_TRUE(items[1].node.leader);
    EXPECT_FALSE(items[2].node.leader);
    EXPECT_EQ(serial_of(avl_find(&tr.t, &items[1].key)), 1);
    expect_consistent(tr, {{5, 1}, {5, 2}, {7, 3}});
}

std::vector<int> walk(tree *tr) {
    std::vector<int> keys;
    item *e;
    avl_for_each_element(&tr->t, e, node) keys.push_back(e->key);
    return keys;
}

TEST(UboxAvl, IterationMacrosWalkInKeyOrder) {
    tree tr(false);
    std::vector<item> items = fill(&tr, {4, 2, 6, 1, 3, 5, 7});
    EXPECT_EQ(walk(&tr), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));

    std::vector<int> keys;
    item *e;
    avl_for_each_element_reverse(&tr.t, e, node) keys.push_back(e->key);
    EXPECT_EQ(keys, (std::vector<int>{7, 6, 5, 4, 3, 2, 1}));

    item *first = avl_first_element(&tr.t, first, node);
    item *last = avl_last_element(&tr.t, last, node);
    EXPECT_EQ(first->key, 1);
    EXPECT_EQ(last->key, 7);
    EXPECT_TRUE(avl_is_first(&tr.t, &first->node));
    EXPECT_TRUE(avl_is_last(&tr.t, &last->node));
    EXPECT_FALSE(avl_is_first(&tr.t, &last->node));
    EXPECT_EQ(avl_next_element(first, node)->key, 2);
    EXPECT_EQ(avl_prev_element(last, node)->key, 6);

    int from_key = 3, to_key = 5;
    item *from = avl_find_element(&tr.t, &from_key, from, node);
    item *to = avl_find_element(&tr.t, &to_key, to, node);
    keys.clear();
    avl_for_element_range(from, to, e, node) keys.push_back(e->key);
    EXPECT_EQ(keys, (std::vector<int>{3, 4, 5}));

    // The safe form lets the body delete the element it stands on.
    item *next;
    avl_for_each_element_safe(&tr.t, e, node, next) {
        if (e->key % 2 == 0)
            avl_delete(&tr.t, &e->node);
    }
    EXPECT_EQ(walk(&tr), (std::vector<int>{1, 3, 5, 7}));
    expect_consistent(tr, {{1, 3}, {3, 4}, {5, 5}, {7, 6}});

    keys.clear();
    avl_remove_all_elements(&tr.t, e, node, next) {
        keys.push_back(e->key);
        e->key = -1; // as if released
    }
    EXPECT_EQ(keys, (std::vector<int>{1, 3, 5, 7}));
    EXPECT_TRUE(avl_is_empty(&tr.t));
    EXPECT_EQ(tr.t.root, nullptr);
    EXPECT_TRUE(walk(&tr).empty());

    avl_remove_all_elements(&tr.t, e, node, next) ADD_FAILURE() << "empty tree gave an element";
}

TEST(UboxAvl, TextKeysSortAsUnsignedBytesShorterFirst) {
    std::vector<std::string> texts = {"b", "ab", "", "a", "\xc3\xa9", "a\x7f", "abc", "B"};
    avl_tree t{};
    avl_init(&t, avl_strcmp, false, nullptr);
    struct text_item {
        const char *text;
        avl_node node;
    };
    std::vector<text_item> items(texts.size(), text_item{});
    for (size_t i = 0; i < texts.size(); ++i) {
        items[i].text = texts[i].c_str();
        items[i].node.key = items[i].text;
        ASSERT_EQ(avl_insert(&t, &items[i].node), 0);
    }
    std::vector<std::string> order;
    text_item *e;
    avl_for_each_element(&t, e, node) order.push_back(e->text);
    EXPECT_EQ(order,
              (std::vector<std::string>{"", "B", "a", "ab", "abc", "a\x7f", "b", "\xc3\xa9"}));
    EXPECT_EQ(avl_strcmp("abc", "abc", nullptr), 0);
    EXPECT_LT(avl_strcmp("abc", "abd", nullptr), 0);
    EXPECT_GT(avl_strcmp("\x80", "\x7f", nullptr), 0);
}

} // namespace
