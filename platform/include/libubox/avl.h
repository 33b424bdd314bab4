/*
 * avl: a balanced binary search tree of caller-owned nodes (host
 * implementation of libubox's AVL tree).
 *
 * A struct avl_node is embedded in each element and its key pointer set
 * before avl_insert(); the key memory belongs to the caller and must outlive
 * the node's membership. Besides the tree, every node sits in a list in key
 * order (tree->list_head), which the iteration macros walk; nodes with equal
 * keys (only when the tree allows duplicates) follow one another in the order
 * of insertion, the first of them marked as leader. Nothing here allocates.
 *
 * Lookups and insertions cost O(log n) comparisons; deletion and the step to
 * the next or previous element cost O(1) comparisons.
 *
 * As in libubox, avl_find_element(), avl_find_le_element() and
 * avl_find_ge_element() are spelled with the typeof keyword: they work in C
 * and in the GNU dialects of C++, not in strict -std=c++17. The iteration
 * macros use __typeof__ and work everywhere.
 */
#ifndef LIBUBOX_AVL_H
#define LIBUBOX_AVL_H

#include <stdbool.h>
#include <stddef.h>

#include "list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Compares two keys: negative, zero or positive as k1 sorts before, with or
 * after k2. ptr is the tree's cmp_ptr. */
typedef int (*avl_tree_comp)(const void *k1, const void *k2, void *ptr);

struct avl_node {
    struct list_head list;   /* internal: position in key order */
    struct avl_node *parent; /* internal */
    struct avl_node *left;   /* internal */
    struct avl_node *right;  /* internal */
    const void *key;         /* set by the caller before avl_insert() */
    signed char balance;     /* internal: height of right minus left subtree */
    bool leader;             /* first of the nodes with its key */
};

struct avl_tree {
    struct list_head list_head; /* every node, in key order */
    struct avl_node *root;
    unsigned int count; /* number of nodes */
    bool allow_dups;
    avl_tree_comp comp;
    void *cmp_ptr;
};

enum avl_find_mode {
    AVL_FIND_EQUAL,
    AVL_FIND_LESSEQUAL,
    AVL_FIND_GREATEREQUAL,
};

/* An empty tree ordered by comp, which is called with cmp_ptr. */
void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *cmp_ptr);

/* The first node whose key equals key, or NULL. */
struct avl_node *avl_find(const struct avl_tree *tree, const void *key);
/* The first node with an equal key, else the last node before key, or NULL. */
struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key);
/* The first node with an equal key, else the first node after key, or NULL. */
struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key);

/* Adds node under node->key: 0, or -1 (and nothing changes) when the key is
 * present and the tree allows no duplicates. A duplicate goes after the nodes
 * that have its key. */
int avl_insert(struct avl_tree *tree, struct avl_node *node);

/* Takes node out of the tree; the caller owns it again. */
void avl_delete(struct avl_tree *tree, struct avl_node *node);

/* The element that embeds the node found for key in the given mode, or NULL;
 * offset is the node's offset in the element. */
void *__avl_find_element(const struct avl_tree *tree, const void *key, size_t offset,
                         enum avl_find_mode mode);

static inline bool avl_is_first(const struct avl_tree *tree, const struct avl_node *node) {
    return tree->list_head.next == &node->list;
}

static inline bool avl_is_last(const struct avl_tree *tree, const struct avl_node *node) {
    return tree->list_head.prev == &node->list;
}

static inline bool avl_is_empty(const struct avl_tree *tree) {
    return tree->count == 0;
}

#define avl_find_element(tree, key, element, node_element)                                         \
    ((typeof(*(element)) *)__avl_find_element(                                                     \
        tree, key, offsetof(typeof(*(element)), node_element), AVL_FIND_EQUAL))
#define avl_find_le_element(tree, key, element, node_element)                                      \
    ((typeof(*(element)) *)__avl_find_element(                                                     \
        tree, key, offsetof(typeof(*(element)), node_element), AVL_FIND_LESSEQUAL))
#define avl_find_ge_element(tree, key, element, node_element)                                      \
    ((typeof(*(element)) *)__avl_find_element(                                                     \
        tree, key, offsetof(typeof(*(element)), node_element), AVL_FIND_GREATEREQUAL))

/* First and last element of a tree that is not empty. */
#define avl_first_element(tree, element, node_member)                                              \
    container_of((tree)->list_head.next, __typeof__(*(element)), node_member.list)
#define avl_last_element(tree, element, node_member)                                               \
    container_of((tree)->list_head.prev, __typeof__(*(element)), node_member.list)

/* The neighbours of an element; at either end they give the tree's list head
 * seen as an element, which must not be used. */
#define avl_next_element(element, node_member)                                                     \
    container_of((&(element)->node_member.list)->next, __typeof__(*(element)), node_member.list)
#define avl_prev_element(element, node_member)                                                     \
    container_of((&(element)->node_member.list)->prev, __typeof__(*(element)), node_member.list)

/* Every element from first to last, both included, in key order. */
#define avl_for_element_range(first, last, element, node_member)                                   \
    for ((element) = (first); (element)->node_member.list.prev != &(last)->node_member.list;       \
         (element) = avl_next_element(element, node_member))

/* Every element in key order (reverse: from the last). The loop body must
 * not delete the current element; the _safe form allows that, ptr (of the
 * element's type) holding the next one. */
#define avl_for_each_element(tree, element, node_member)                                           \
    list_for_each_entry(element, &(tree)->list_head, node_member.list)
#define avl_for_each_element_reverse(tree, element, node_member)                                   \
    list_for_each_entry_reverse(element, &(tree)->list_head, node_member.list)
#define avl_for_each_element_safe(tree, element, node_member, ptr)                                 \
    list_for_each_entry_safe(element, ptr, &(tree)->list_head, node_member.list)

/* Takes every element out, in key order; the loop body may release each one
 * (ptr, of the element's type, holds the next). The tree is then empty. */
#define avl_remove_all_elements(tree, element, node_member, ptr)                                   \
    for ((element) = avl_first_element(tree, element, node_member),                                \
        (ptr) = avl_next_element(element, node_member), INIT_LIST_HEAD(&(tree)->list_head),        \
        (tree)->root = NULL, (tree)->count = 0;                                                    \
         &(element)->node_member.list != &(tree)->list_head;                                       \
         (element) = (ptr), (ptr) = avl_next_element(ptr, node_member))

#ifdef __cplusplus
}
#endif

#endif
