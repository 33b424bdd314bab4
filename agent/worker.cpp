#include "worker.h"

#include "broker.h"
#include "bus_publish.h"
#include "stats.h"
#include "flow_control.h"
#include "log.h"
#include "outbox.h"
#include "ubox.h"
#include "wait_queue.h"
#include "worker_output.h"
#include "worker_spawn.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool take_line(void *context, const char *topic, const char *line, size_t length);

// One started worker. Standard-layout, so that the loop callbacks find it
// again from their embedded C structs.
// The line buffer (8 KiB) comes last and is never cleared: only the bytes
// a worker writes are touched, so a burst of workers that print little does
// not make every buffer's pages resident. Everything else starts zeroed.
struct worker_record {
    list_head list{}; // running_workers
    list_head held{}; // held_workers, while a line waits for room in the outbox
    uloop_process process{};
    uloop_fd output_fd{};
    unsigned long started = 0; // the order of the starts
    bool exited = false;       // its exit status has been collected
    bool pipe_ended = false;   // end of file or a read error
    // After the exit: what the pipe held then and is still to be read.
    // Later output can only come from processes the worker left behind.
    size_t unread_after_exit = 0;
    char name[16]{};
    outbox::stream *waiting_lines = nullptr; // its lines in the outbox, from the first
    worker_output output{take_line, this};
};

// Records not yet released, newest last.
LIST_HEAD(running_workers);
// Records with a line that found no room in the outbox, in the order they
// had to wait; their pipes are not read meanwhile.
LIST_HEAD(held_workers);
int running_count = 0;
unsigned long starts = 0;
int max_running = DEFAULT_MAX_WORKERS;

wait_queue waiting(QUEUE_MAX_MESSAGES, QUEUE_MAX_BYTES);
unsigned long queue_drops = 0;

// Lines that wait for the publish window.
outbox outgoing(OUTBOX_MAX_BYTES, OUTBOX_WORKER_MAX_BYTES);

// Sends from the outbox and lets held records go on, from the loop, after
// the session's callback.
uloop_timeout resume_timer{};
// Starts waiting workers from the loop, a few per turn.
uloop_timeout start_timer{};

const char worker_dir[] = "/usr/sbin/";
const char worker_program[] = "tavapi";

bool window_open() {
    return publish_window_has_room();
}

// Asked only while the window is open, so the session keeps the line until
// the broker has acknowledged it.
int publish_line(const char *topic, const void *payload, int length) {
    return mqtt_publish(topic, payload, length);
}

// Whether a worker started before w has exited and still holds output
// that found no room: w's lines wait behind it, so that what a worker
// printed before its exit is never overtaken by the output of a later one.
// Only earlier ones count: two exited workers that both wait would
// otherwise wait for each other, and whichever the outbox's room reached
// first would go ahead.
bool behind_exited_worker(const worker_record *w) {
    for (list_head *at = held_workers.next; at != &held_workers; at = at->next) {
        const worker_record *h = container_of(at, worker_record, held);
        if (h != w && h->exited && h->started < w->started)
            return true;
    }
    return false;
}

// A worker's line: published now when nothing waits before it and the
// window is open, else put into the outbox behind the lines already there
// (one order for all). false, holding the worker, when the outbox has no
// room for it. After its exit a worker's output is bounded by what its
// pipe held, and only the outbox's total limits it.
bool take_line(void *context, const char *topic, const char *line, size_t length) {
    auto *w = static_cast<worker_record *>(context);
    if (behind_exited_worker(w))
        return false;
    if (outgoing.empty() && window_open()) {
        publish_line(topic, line, static_cast<int>(length));
        return true;
    }
    if (!w->waiting_lines)
        w->waiting_lines = outgoing.open(topic);
    if (w->exited)
        outbox::lift_share(w->waiting_lines);
    if (!outgoing.push(w->waiting_lines, line, length))
        return false;
    if (outgoing.bytes() > stats.outbox_bytes_max)
        stats.outbox_bytes_max = uint32_t(outgoing.bytes());
    return true;
}

bool is_held(const worker_record *w) {
    return w->held.next != nullptr && !list_empty(&w->held);
}

void hold(worker_record *w) {
    uloop_fd_delete(&w->output_fd);
    if (is_held(w))
        return;
    list_add_tail(&w->held, &held_workers);
}

// The pipe is non-blocking from its start (spawn); ULOOP_BLOCKING only
// keeps the loop from reading and setting its flags once more.
void watch_output(worker_record *w) {
    if (!w->pipe_ended)
        uloop_fd_add(&w->output_fd, ULOOP_READ | ULOOP_BLOCKING);
}

void schedule_start();

// Done with a worker once its exit is handled, none of its lines waits for
// room and the pipe has given what it held at the exit. Its lines in the
// outbox go out after it.
bool finished(const worker_record *w) {
    return w->exited && !is_held(w) && (w->unread_after_exit == 0 || w->pipe_ended);
}

void release(worker_record *w) {
    list_del(&w->list);
    if (is_held(w))
        list_del(&w->held);
    uloop_fd_delete(&w->output_fd);
    close(w->output_fd.fd);
    outgoing.close(w->waiting_lines);
    delete w;
    --running_count;
    schedule_start();
    // A free slot may let the session read the next message.
    broker_read_room_changed();
}

// Reads the pipe into the line handling: at most reads buffers, fewer when
// the pipe is empty (EAGAIN), at its end, or when a line finds no room in
// the outbox (the record is then held and its pipe unwatched).
// After the exit only what the pipe held then is read.
void read_output(worker_record *w, int reads) {
    for (int i = 0; i < reads; ++i) {
        size_t room;
        char *to = w->output.space(&room);
        if (room == 0) {
            // A kept line fills the buffer; try it again first.
            w->output.commit(0);
            if (w->output.held()) {
                hold(w);
                return;
            }
            to = w->output.space(&room);
            if (room == 0)
                return;
        }
        if (w->exited) {
            if (w->unread_after_exit == 0)
                return;
            if (room > w->unread_after_exit)
                room = w->unread_after_exit;
        }
        ssize_t n = read(w->output_fd.fd, to, room);
        if (n > 0) {
            if (w->exited)
                w->unread_after_exit -= static_cast<size_t>(n);
            w->output.commit(static_cast<size_t>(n));
            if (w->output.held()) {
                hold(w);
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // Nothing more from the worker itself after its exit.
            if (w->exited)
                w->unread_after_exit = 0;
            return;
        }
        w->pipe_ended = true;
        uloop_fd_delete(&w->output_fd);
        return;
    }
}

void on_worker_output(uloop_fd *fd, unsigned int) {
    worker_record *w = container_of(fd, worker_record, output_fd);
    read_output(w, PIPE_READS_PER_EVENT);
    if (finished(w))
        release(w);
}

// Bytes the pipe holds now; all of them when the kernel cannot tell.
size_t pipe_bytes(int fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) < 0 || n < 0)
        return static_cast<size_t>(-1);
    return static_cast<size_t>(n);
}

void on_worker_exit(uloop_process *process, int status) {
    worker_record *w = container_of(process, worker_record, process);
    if (WIFEXITED(status))
        ++(WEXITSTATUS(status) == 0 ? stats.workers_exit_zero : stats.workers_exit_nonzero);
    else if (WIFSIGNALED(status))
        ++stats.workers_signalled;
    // Formatted here and written at once: dprintf costs an fstat and an
    // lseek per line on top of the write.
    char line[96];
    int n = 0;
    if (WIFEXITED(status))
        n = snprintf(line, sizeof line, "%s (%d): exit with %d\n", w->name, process->pid,
                     WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        n = snprintf(line, sizeof line, "%s (%d): exit with signal %d\n", w->name, process->pid,
                     WTERMSIG(status));
    else if (WIFSTOPPED(status))
        n = snprintf(line, sizeof line, "%s (%d): stop with signal %d\n", w->name, process->pid,
                     WSTOPSIG(status));
    if (n > 0) {
        size_t length = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
        // A line that cannot be written (standard output gone) is lost.
        ssize_t written = write(STDOUT_FILENO, line, length);
        (void)written;
    }

    // Output may still sit in the pipe whether or not its last read event
    // has been handled. It is read now, as far as the outbox has room; held
    // lines go on when it has.
    w->exited = true;
    w->unread_after_exit = pipe_bytes(w->output_fd.fd);
    if (!is_held(w)) {
        uloop_fd_delete(&w->output_fd);
        // At most the pipe's capacity: a bounded number of reads.
        read_output(w, 1 << 20);
    }
    if (finished(w))
        release(w);
}

// Sends what the window lets go from the outbox, then gives the records
// held for room their turn, oldest first; one that still finds none stays
// held, the others go on (or are released when done).
void on_resume(uloop_timeout *) {
    // Worker lines and bus publications take turns at the window.
    for (bool sent = true; sent;) {
        sent = false;
        if (window_open() && outgoing.send_one(publish_line))
            sent = true;
        if (window_open() && bus_publish_next())
            sent = true;
    }
    if (!list_empty(&held_workers)) {
        // Records held again by this pass go to the end: the pass stops at
        // the last one held before it.
        list_head *last = held_workers.prev;
        list_head *at = held_workers.next;
        for (bool done = false; !done;) {
            done = at == last;
            worker_record *w = container_of(at, worker_record, held);
            at = at->next;
            w->output.commit(0);
            if (w->output.held())
                continue;
            list_del_init(&w->held);
            if (w->exited)
                read_output(w, 1 << 20);
            if (finished(w))
                release(w);
            else if (!w->exited && !is_held(w))
                watch_output(w);
        }
    }
    // Reading from the broker may wait for held output to go on.
    broker_read_room_changed();
}

int spawn(const char *envelope) {
    // Both ends close on exec from the start, a call fewer than setting it
    // afterwards: the new process gets the write end as its descriptors 0
    // to 2, copies that dup2 leaves open across the exec.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) {
        ++stats.workers_failed_pipe;
        fprintf(stderr, "pipe failed for (%d)", errno);
        return -1;
    }
    auto *w = new (std::nothrow) worker_record; // not worker_record{}: see above
    if (!w) {
        // Dropped like a failed fork.
        ++stats.workers_failed_fork;
        fprintf(stderr, "fork tavapi_process failed for");
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s%s", worker_dir, worker_program);
    char *const argv[] = {const_cast<char *>(worker_program), const_cast<char *>("mqtt"),
                          const_cast<char *>(envelope), nullptr};

    bool exec_failed = false;
    pid_t pid = spawn_worker_process(path, argv, ends[0], ends[1], &exec_failed);
    if (pid < 0) {
        ++stats.workers_failed_fork;
        fprintf(stderr, "fork tavapi_process failed for");
        delete w;
        close(ends[0]);
        close(ends[1]);
        return -1;
    }

    close(ends[1]);
    snprintf(w->name, sizeof w->name, "%s", worker_program);
    w->started = ++starts;
    w->process.pid = pid;
    w->process.cb = on_worker_exit;
    uloop_process_add(&w->process);
    list_add_tail(&w->list, &running_workers);
    ++running_count;
    ++(exec_failed ? stats.workers_failed_exec : stats.workers_started);
    if (uint32_t(running_count) > stats.workers_running_max)
        stats.workers_running_max = uint32_t(running_count);
    // The read end's only status flag, set in one call.
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    w->output_fd.fd = ends[0];
    w->output_fd.cb = on_worker_output;
    // Level-triggered: a read event reads a bounded amount, and the loop
    // reports the rest after the other descriptors have had their turn.
    watch_output(w);
    return 0;
}

// Starts waiting messages, oldest first, while slots are free: at most
// SPAWNS_PER_TURN, since each start waits for the new process to execute;
// the rest follows after the other events have had their turn.
void on_start(uloop_timeout *) {
    int started = 0;
    while (!waiting.empty() && running_count < max_running && started < SPAWNS_PER_TURN) {
        spawn(waiting.front());
        waiting.pop();
        ++started;
    }
    schedule_start();
    if (started > 0)
        broker_read_room_changed();
}

void schedule_start() {
    if (!waiting.empty() && running_count < max_running) {
        start_timer.cb = on_start;
        uloop_timeout_set(&start_timer, 0);
    }
}

} // namespace

void workers_set_limit(int max_workers) {
    max_running = max_workers < 1 ? 1 : max_workers;
}

int workers_limit() {
    return max_running;
}

int start_worker(const char *envelope) {
    // Every message waits its turn, so that reading a burst only queues
    // and the starts are spread over the loop's turns.
    if (waiting.push(envelope)) {
        if (uint32_t(waiting.count()) > stats.queue_max)
            stats.queue_max = uint32_t(waiting.count());
        schedule_start();
        return 0;
    }
    ++queue_drops;
    // The bus method "stats" counts them.
    log_message(1, "wait queue full: message dropped");
    return -1;
}

int workers_running() {
    return running_count;
}

int workers_waiting() {
    return waiting.count();
}

size_t workers_waiting_bytes() {
    return waiting.bytes();
}

unsigned long workers_queue_drops() {
    return queue_drops;
}

bool workers_output_held() {
    return !outgoing.empty() || !list_empty(&held_workers) || bus_publications_waiting() > 0;
}

int workers_output_lines() {
    return outgoing.lines();
}

size_t workers_output_bytes() {
    return outgoing.bytes();
}

void workers_window_opened() {
    if (workers_output_held() && window_open()) {
        resume_timer.cb = on_resume;
        uloop_timeout_set(&resume_timer, 0);
    }
}
