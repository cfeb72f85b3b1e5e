/* The host side of the board package's install test, built against the installed libmicbridge:
 * connects to the board, then plays a capture file into the board's capture FIFO and waits for the
 * board's wake-up notification. Prints the wake-up's beam and angle and exits 0 when one came.
 * usage: wake_host CAPTURE_FILE CAPTURE_FIFO */
#include <micbridge.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int answered; /* guarded by lock, as are woke and wake */
static int woke;
static char wake[256];

static int on_frame(business_msg_t m) {
    pthread_mutex_lock(&lock);
    if (m.opcode == OPCODE_RESPONSE && m.modId == SYSTEM_MODULE_ID && m.msgId == VERSION_INFO) answered = 1;
    if (m.opcode == OPCODE_NOTIFICATION && m.modId == WAKEUP_MODULE_ID && m.msgId == WAKEUP_RES && !woke) {
        size_t n = m.data != NULL && m.length < sizeof wake ? m.length : 0;
        memcpy(wake, m.data, n);
        wake[n] = '\0';
        woke = 1;
    }
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
    return 0;
}

/* Waits (seconds at most) until *flag is set; call with lock held. */
static int wait_for(const int* flag, int seconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    while (!*flag && pthread_cond_timedwait(&changed, &lock, &deadline) == 0) {
    }
    return *flag;
}

/* Copies the capture file into the FIFO; the daemon reads it at its pace. */
static int play(const char* file, const char* fifo) {
    int in = open(file, O_RDONLY | O_CLOEXEC);
    int out = open(fifo, O_WRONLY | O_CLOEXEC); /* blocks until the daemon reads the FIFO */
    char buf[65536];
    ssize_t n = 0;
    if (in < 0 || out < 0) return -1;
    while ((n = read(in, buf, sizeof buf)) > 0) {
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w <= 0) return -1;
            done += w;
        }
    }
    close(in);
    return n == 0 ? out : -1; /* kept open: the capture does not end before the wake-up came */
}

int main(int argc, char** argv) {
    if (argc != 3) return fprintf(stderr, "usage: wake_host CAPTURE_FILE CAPTURE_FIFO\n"), 2;
    signal(SIGPIPE, SIG_IGN);
    alarm(120); /* a daemon that never reads its FIFO ends the run instead of holding it */
    if (hid_open() == NULL) return fprintf(stderr, "wake_host: cannot open the board\n"), 1;
    protocol_proc_init(send_to_usb_device, recv_from_usb_device, on_frame, err_proc);
    if (get_system_status() != 0) return 1;
    pthread_mutex_lock(&lock);
    int ok = wait_for(&answered, 20);
    pthread_mutex_unlock(&lock);
    if (!ok) return fprintf(stderr, "wake_host: the board did not answer\n"), 1;
    /* The board answered: the library may send it commands now. */
    __atomic_store_n(&is_boot, 1, __ATOMIC_RELEASE);
    int fifo = play(argv[1], argv[2]);
    if (fifo < 0) return fprintf(stderr, "wake_host: cannot play %s into %s\n", argv[1], argv[2]), 1;
    pthread_mutex_lock(&lock);
    ok = wait_for(&woke, 60);
    if (ok) printf("the board woke: %s\n", wake);
    pthread_mutex_unlock(&lock);
    close(fifo);
    if (!ok) fprintf(stderr, "wake_host: no wake-up\n");
    return ok ? 0 : 1;
}
