/*
 * Ready-made comparators for avl_init() (host implementation of libubox's
 * avl-cmp.h).
 */
#ifndef LIBUBOX_AVL_CMP_H
#define LIBUBOX_AVL_CMP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Keys are zero-terminated texts, ordered as strcmp() orders them: byte by
 * byte as unsigned values, a text before every longer text it begins. */
int avl_strcmp(const void *k1, const void *k2, void *ptr);

#ifdef __cplusplus
}
#endif

#endif
