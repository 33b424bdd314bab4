#include "worker.h"

#include "broker.h"
#include "ubox.h"
#include "worker_output.h"
#include "worker_spawn.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One started worker. Standard-layout, so that the loop callbacks find it
// again from their embedded C structs.
// The line buffer (8 KiB) comes last and is never cleared: only the bytes
// a worker writes are touched, so a burst of workers that print little does
// not make every buffer's pages resident. Everything else starts zeroed.
struct worker_record {
    list_head list{};
    uloop_process process{};
    uloop_fd output_fd{};
    char name[16]{};
    worker_output output{mqtt_publish};
};

// Records whose exit has not been handled yet, newest last.
LIST_HEAD(running_workers);

const char worker_dir[] = "/usr/sbin/";
const char worker_program[] = "tavapi";

// Reads whatever the pipe holds and hands it to the line handling, until the
// pipe is empty (EAGAIN) or at its end. At the end the descriptor leaves the
// loop; it stays open until the exit handler releases the record.
void read_output(worker_record *w) {
    for (;;) {
        size_t room;
        char *to = w->output.space(&room);
        if (room == 0) {
            // A kept first line fills the buffer; try it again first.
            w->output.commit(0);
            to = w->output.space(&room);
            if (room == 0)
                return;
        }
        ssize_t n = read(w->output_fd.fd, to, room);
        if (n > 0) {
            w->output.commit(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        uloop_fd_delete(&w->output_fd);
        return;
    }
}

void on_worker_output(uloop_fd *fd, unsigned int) {
    read_output(container_of(fd, worker_record, output_fd));
}

void on_worker_exit(uloop_process *process, int status) {
    worker_record *w = container_of(process, worker_record, process);
    if (WIFEXITED(status))
        dprintf(STDOUT_FILENO, "%s (%d): exit with %d\n", w->name, process->pid,
                WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        dprintf(STDOUT_FILENO, "%s (%d): exit with signal %d\n", w->name, process->pid,
                WTERMSIG(status));
    else if (WIFSTOPPED(status))
        dprintf(STDOUT_FILENO, "%s (%d): stop with signal %d\n", w->name, process->pid,
                WSTOPSIG(status));

    // Output may still sit in the pipe whether or not its last read event
    // has been handled; after this the descriptor is gone from the loop.
    read_output(w);
    list_del(&w->list);
    uloop_fd_delete(&w->output_fd);
    close(w->output_fd.fd);
    delete w;
}

} // namespace

int start_worker(const char *envelope) {
    int ends[2];
    if (pipe(ends) < 0) {
        fprintf(stderr, "pipe failed for (%d)", errno);
        return -1;
    }
    auto *w = new (std::nothrow) worker_record; // not worker_record{}: see above
    if (!w) {
        // Dropped like a failed fork.
        fprintf(stderr, "fork tavapi_process failed for");
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s%s", worker_dir, worker_program);
    char *const argv[] = {const_cast<char *>(worker_program), const_cast<char *>("mqtt"),
                          const_cast<char *>(envelope), nullptr};

    pid_t pid = spawn_worker_process(path, argv, ends[0], ends[1]);
    if (pid < 0) {
        fprintf(stderr, "fork tavapi_process failed for");
        delete w;
        close(ends[0]);
        close(ends[1]);
        return -1;
    }

    close(ends[1]);
    snprintf(w->name, sizeof w->name, "%s", worker_program);
    w->process.pid = pid;
    w->process.cb = on_worker_exit;
    uloop_process_add(&w->process);
    list_add_tail(&w->list, &running_workers);
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    w->output_fd.fd = ends[0];
    w->output_fd.cb = on_worker_output;
    uloop_fd_add(&w->output_fd, ULOOP_READ | ULOOP_EDGE_TRIGGER);
    return 0;
}

int workers_running() {
    int n = 0;
    for (list_head *p = running_workers.next; p != &running_workers; p = p->next)
        ++n;
    return n;
}
