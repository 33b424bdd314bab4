/*
 * The AVL tree: every node, duplicates included, is a node of the tree, so
 * that the in-order walk and the key-ordered list always agree. Balance is
 * the height of the right subtree minus that of the left one; the single
 * rotations below keep it exact for any balance of the two nodes they turn,
 * and a double rotation is two of them.
 */
#include <libubox/avl.h>

#include <libubox/avl-cmp.h>

#include <string.h>

void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *cmp_ptr) {
    INIT_LIST_HEAD(&tree->list_head);
    tree->root = NULL;
    tree->count = 0;
    tree->allow_dups = allow_dups;
    tree->comp = comp;
    tree->cmp_ptr = cmp_ptr;
}

int avl_strcmp(const void *k1, const void *k2, void *ptr) {
    (void)ptr;
    return strcmp((const char *)k1, (const char *)k2);
}

static struct avl_node *find(const struct avl_tree *tree, const void *key,
                             enum avl_find_mode mode) {
    struct avl_node *node = tree->root;
    struct avl_node *equal = NULL;
    struct avl_node *before = NULL; /* last node seen that sorts before key */
    struct avl_node *after = NULL;  /* last node seen that sorts after key */
    while (node) {
        int diff = tree->comp(key, node->key, tree->cmp_ptr);
        if (diff == 0) {
            equal = node; /* an earlier duplicate may lie to the left */
            node = node->left;
        } else if (diff < 0) {
            after = node;
            node = node->left;
        } else {
            before = node;
            node = node->right;
        }
    }
    if (equal)
        return equal;
    if (mode == AVL_FIND_LESSEQUAL)
        return before;
    if (mode == AVL_FIND_GREATEREQUAL)
        return after;
    return NULL;
}

struct avl_node *avl_find(const struct avl_tree *tree, const void *key) {
    return find(tree, key, AVL_FIND_EQUAL);
}

struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key) {
    return find(tree, key, AVL_FIND_LESSEQUAL);
}

struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key) {
    return find(tree, key, AVL_FIND_GREATEREQUAL);
}

void *__avl_find_element(const struct avl_tree *tree, const void *key, size_t offset,
                         enum avl_find_mode mode) {
    struct avl_node *node = find(tree, key, mode);
    return node ? (char *)node - offset : NULL;
}

/* Puts child where old was under parent (or at the root). */
static void replace_child(struct avl_tree *tree, struct avl_node *parent, struct avl_node *old,
                          struct avl_node *child) {
    if (!parent)
        tree->root = child;
    else if (parent->left == old)
        parent->left = child;
    else
        parent->right = child;
    if (child)
        child->parent = parent;
}

static int max_of(int a, int b) {
    return a > b ? a : b;
}

static int min_of(int a, int b) {
    return a < b ? a : b;
}

/* x's right child takes x's place; gives it. */
static struct avl_node *rotate_left(struct avl_tree *tree, struct avl_node *x) {
    struct avl_node *y = x->right;
    x->right = y->left;
    if (y->left)
        y->left->parent = x;
    replace_child(tree, x->parent, x, y);
    y->left = x;
    x->parent = y;
    int xb = x->balance - 1 - max_of(y->balance, 0);
    int yb = y->balance - 1 + min_of(xb, 0);
    x->balance = (signed char)xb;
    y->balance = (signed char)yb;
    return y;
}

/* x's left child takes x's place; gives it. */
static struct avl_node *rotate_right(struct avl_tree *tree, struct avl_node *x) {
    struct avl_node *y = x->left;
    x->left = y->right;
    if (y->right)
        y->right->parent = x;
    replace_child(tree, x->parent, x, y);
    y->right = x;
    x->parent = y;
    int xb = x->balance + 1 - min_of(y->balance, 0);
    int yb = y->balance + 1 + max_of(xb, 0);
    x->balance = (signed char)xb;
    y->balance = (signed char)yb;
    return y;
}

/* Restores a node whose balance is +2 or -2; gives the subtree's new root. */
static struct avl_node *rebalance(struct avl_tree *tree, struct avl_node *node) {
    if (node->balance > 0) {
        if (node->right->balance < 0)
            rotate_right(tree, node->right);
        return rotate_left(tree, node);
    }
    if (node->left->balance > 0)
        rotate_left(tree, node->left);
    return rotate_right(tree, node);
}

int avl_insert(struct avl_tree *tree, struct avl_node *node) {
    struct avl_node *parent = NULL;
    struct avl_node *at = tree->root;
    bool to_left = false;
    bool duplicate = false;
    while (at) {
        int diff = tree->comp(node->key, at->key, tree->cmp_ptr);
        if (diff == 0) {
            if (!tree->allow_dups)
                return -1;
            duplicate = true;
        }
        parent = at;
        /* Equal keys go right: after the nodes that have them. */
        to_left = diff < 0;
        at = to_left ? at->left : at->right;
    }

    node->parent = parent;
    node->left = NULL;
    node->right = NULL;
    node->balance = 0;
    node->leader = !duplicate;
    if (!parent) {
        tree->root = node;
        list_add(&node->list, &tree->list_head);
    } else if (to_left) {
        parent->left = node;
        list_add_tail(&node->list, &parent->list); /* just before parent */
    } else {
        parent->right = node;
        list_add(&node->list, &parent->list); /* just after parent */
    }
    tree->count++;

    /* The subtree under child grew by one level: tell its ancestors. */
    struct avl_node *child = node;
    while (parent) {
        parent->balance += parent->left == child ? -1 : 1;
        if (parent->balance == 0)
            break;
        if (parent->balance == 2 || parent->balance == -2) {
            rebalance(tree, parent); /* back to the height before */
            break;
        }
        child = parent;
        parent = parent->parent;
    }
    return 0;
}

/* Swaps node, which has two children, with its successor s (the leftmost
 * node of its right subtree, so s has no left child) in the tree's shape. */
static void swap_with_successor(struct avl_tree *tree, struct avl_node *node, struct avl_node *s) {
    struct avl_node *s_parent = s->parent;
    struct avl_node *s_right = s->right;
    signed char balance = node->balance;
    node->balance = s->balance;
    s->balance = balance;

    replace_child(tree, node->parent, node, s);
    s->left = node->left;
    s->left->parent = s;
    if (s_parent == node) {
        s->right = node;
        node->parent = s;
    } else {
        s->right = node->right;
        s->right->parent = s;
        s_parent->left = node;
        node->parent = s_parent;
    }
    node->left = NULL;
    node->right = s_right;
    if (s_right)
        s_right->parent = node;
}

void avl_delete(struct avl_tree *tree, struct avl_node *node) {
    /* The next node in the list takes the lead of an equal run. */
    if (node->leader && !avl_is_last(tree, node)) {
        struct avl_node *next = container_of(node->list.next, struct avl_node, list);
        if (!next->leader)
            next->leader = true;
    }
    if (node->left && node->right)
        swap_with_successor(tree, node, container_of(node->list.next, struct avl_node, list));

    struct avl_node *child = node->left ? node->left : node->right;
    struct avl_node *parent = node->parent;
    bool from_left = parent && parent->left == node;
    replace_child(tree, parent, node, child);
    list_del(&node->list);
    tree->count--;

    /* The subtree on the from_left side of parent lost one level. */
    while (parent) {
        parent->balance += from_left ? 1 : -1;
        if (parent->balance == 1 || parent->balance == -1)
            break; /* its height is unchanged */
        struct avl_node *top = parent;
        if (parent->balance != 0) {
            struct avl_node *sibling = parent->balance > 0 ? parent->right : parent->left;
            bool unchanged = sibling->balance == 0;
            top = rebalance(tree, parent);
            if (unchanged)
                break;
        }
        parent = top->parent;
        from_left = parent && parent->left == top;
    }
    node->parent = node->left = node->right = NULL;
}
