// Timeouts: one list kept in deadline order on the monotonic clock, in ms.
#include "libubox/uloop.h"
#include "uloop_internal.h"

#include <limits.h>
#include <time.h>

static LIST_HEAD(timeouts);

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int64_t deadline_ms(const struct uloop_timeout *t) {
    return (int64_t)t->time.tv_sec * 1000 + t->time.tv_usec / 1000;
}

int uloop_timeout_add(struct uloop_timeout *timeout) {
    if (timeout->pending)
        return -1;
    // After every entry due no later, so equal deadlines fire in arming order.
    struct list_head *pos = timeouts.prev;
    while (pos != &timeouts &&
           deadline_ms(list_entry(pos, struct uloop_timeout, list)) > deadline_ms(timeout))
        pos = pos->prev;
    list_add(&timeout->list, pos);
    timeout->pending = true;
    return 0;
}

int uloop_timeout_set(struct uloop_timeout *timeout, int msecs) {
    if (timeout->pending)
        uloop_timeout_cancel(timeout);
    int64_t at = now_ms() + (msecs > 0 ? msecs : 0);
    timeout->time.tv_sec = (time_t)(at / 1000);
    timeout->time.tv_usec = (suseconds_t)(at % 1000) * 1000;
    return uloop_timeout_add(timeout);
}

int uloop_timeout_cancel(struct uloop_timeout *timeout) {
    if (!timeout->pending)
        return -1;
    list_del(&timeout->list);
    timeout->pending = false;
    return 0;
}

int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout) {
    if (!timeout->pending)
        return -1;
    int64_t left = deadline_ms(timeout) - now_ms();
    return left > 0 ? left : 0;
}

int uloop_timeout_remaining(struct uloop_timeout *timeout) {
    int64_t left = uloop_timeout_remaining64(timeout);
    return left > INT_MAX ? INT_MAX : (int)left;
}

int64_t uloop__next_deadline_ms(void) {
    if (list_empty(&timeouts))
        return -1;
    int64_t left = deadline_ms(list_first_entry(&timeouts, struct uloop_timeout, list)) - now_ms();
    return left > 0 ? left : 0;
}

// Everything due now moves to a private list first: a timeout armed or
// re-armed by a callback waits for the next iteration, so a callback that
// re-arms itself with 0 ms cannot starve the descriptors.
void uloop__run_timeouts(void) {
    LIST_HEAD(due);
    int64_t now = now_ms();
    while (!list_empty(&timeouts)) {
        struct uloop_timeout *t = list_first_entry(&timeouts, struct uloop_timeout, list);
        if (deadline_ms(t) > now)
            break;
        list_move_tail(&t->list, &due);
    }
    // A callback may cancel or re-arm any entry still on `due`: both unlink it.
    while (!list_empty(&due)) {
        struct uloop_timeout *t = list_first_entry(&due, struct uloop_timeout, list);
        uloop_timeout_cancel(t);
        if (t->cb)
            t->cb(t);
        if (*(volatile bool *)&uloop_cancelled)
            break;
    }
    // Cancelled by a callback: the rest stay armed for a later run.
    while (!list_empty(&due)) {
        struct uloop_timeout *t = list_first_entry(&due, struct uloop_timeout, list);
        uloop_timeout_cancel(t);
        uloop_timeout_add(t);
    }
}

void uloop__cancel_timeouts(void) {
    while (!list_empty(&timeouts))
        uloop_timeout_cancel(list_first_entry(&timeouts, struct uloop_timeout, list));
}
