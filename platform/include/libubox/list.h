/*
 * Intrusive doubly linked lists in the Linux kernel style: a struct list_head
 * is embedded in each element, and a separate list_head is the list itself.
 * The lists are circular; an empty list points at itself. Nothing here
 * allocates. The iteration macros use __typeof__ (accepted by gcc and clang in
 * every -std mode, C and C++), never the plain typeof keyword.
 */
#ifndef LIBUBOX_LIST_H
#define LIBUBOX_LIST_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef container_of
/* The struct of type `type` whose member `member` lives at `ptr`. */
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#endif

struct list_head {
    struct list_head *next;
    struct list_head *prev;
};

#define LIST_HEAD_INIT(name)                                                                       \
    { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list) {
    list->next = list;
    list->prev = list;
}

static inline bool list_empty(const struct list_head *head) {
    return head->next == head;
}

static inline bool list_is_first(const struct list_head *entry, const struct list_head *head) {
    return entry->prev == head;
}

static inline bool list_is_last(const struct list_head *entry, const struct list_head *head) {
    return entry->next == head;
}

static inline void _list_add(struct list_head *entry, struct list_head *prev,
                             struct list_head *next) {
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    prev->next = entry;
}

/* Inserts entry right after head (at the front of the list). */
static inline void list_add(struct list_head *entry, struct list_head *head) {
    _list_add(entry, head, head->next);
}

/* Inserts entry right before head (at the end of the list). */
static inline void list_add_tail(struct list_head *entry, struct list_head *head) {
    _list_add(entry, head->prev, head);
}

static inline void _list_del(struct list_head *entry) {
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
}

/* Unlinks entry. Its links are cleared: it is in no list afterwards, and
 * list_empty() must not be asked about it until INIT_LIST_HEAD(). */
static inline void list_del(struct list_head *entry) {
    _list_del(entry);
    entry->next = NULL;
    entry->prev = NULL;
}

/* Unlinks entry and makes it an empty list of its own (safe to delete again). */
static inline void list_del_init(struct list_head *entry) {
    _list_del(entry);
    INIT_LIST_HEAD(entry);
}

static inline void list_move(struct list_head *entry, struct list_head *head) {
    _list_del(entry);
    list_add(entry, head);
}

static inline void list_move_tail(struct list_head *entry, struct list_head *head) {
    _list_del(entry);
    list_add_tail(entry, head);
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_last_entry(head, type, member) list_entry((head)->prev, type, member)

#define list_for_each(p, head) for ((p) = (head)->next; (p) != (head); (p) = (p)->next)

/* Deletion-safe: n holds the next node while p's node may be removed. */
#define list_for_each_safe(p, n, head)                                                             \
    for ((p) = (head)->next, (n) = (p)->next; (p) != (head); (p) = (n), (n) = (p)->next)

#define list_for_each_entry(p, head, member)                                                       \
    for ((p) = list_first_entry(head, __typeof__(*(p)), member); &(p)->member != (head);           \
         (p) = list_entry((p)->member.next, __typeof__(*(p)), member))

#define list_for_each_entry_reverse(p, head, member)                                               \
    for ((p) = list_last_entry(head, __typeof__(*(p)), member); &(p)->member != (head);            \
         (p) = list_entry((p)->member.prev, __typeof__(*(p)), member))

/* Deletion-safe: n (same type as p) holds the next element. */
#define list_for_each_entry_safe(p, n, head, member)                                               \
    for ((p) = list_first_entry(head, __typeof__(*(p)), member),                                   \
        (n) = list_entry((p)->member.next, __typeof__(*(p)), member);                              \
         &(p)->member != (head);                                                                   \
         (p) = (n), (n) = list_entry((n)->member.next, __typeof__(*(n)), member))

#ifdef __cplusplus
}
#endif

#endif
