// Child watching. The SIGCHLD handler only sets a flag; the loop then reaps
// every ended child here, watched or not, and calls the matching watches.
#include "libubox/uloop.h"
#include "uloop_internal.h"

#include <sys/wait.h>

static LIST_HEAD(processes);

int uloop_process_add(struct uloop_process *process) {
    if (process->pending)
        return -1;
    list_add_tail(&process->list, &processes);
    process->pending = true;
    return 0;
}

int uloop_process_delete(struct uloop_process *process) {
    if (!process->pending)
        return -1;
    list_del(&process->list);
    process->pending = false;
    return 0;
}

static struct uloop_process *find_watch(pid_t pid) {
    struct uloop_process *p;
    list_for_each_entry(p, &processes, list) {
        if (p->pid == pid)
            return p;
    }
    return NULL;
}

void uloop__reap_children(void) {
    // Cleared first: a child that ends while its siblings are handled raises
    // the flag again and is reaped in the next iteration at the latest.
    uloop__clear_sigchld();
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        // Looked up afresh each time: a callback may add or delete watches.
        struct uloop_process *p;
        while ((p = find_watch(pid)) != NULL) {
            uloop_process_delete(p);
            if (p->cb)
                p->cb(p, status);
        }
    }
}

void uloop__cancel_processes(void) {
    while (!list_empty(&processes))
        uloop_process_delete(list_first_entry(&processes, struct uloop_process, list));
}
