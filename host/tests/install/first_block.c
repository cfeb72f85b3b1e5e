/* A program built against the installed libmicbridge alone: reads the board's version and
 * waits for one block of the denoised stream. Exits 0 when both arrived. */
#include <micbridge.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static char version[64]; /* guarded by lock, as is blocks */
static int blocks;

static int on_frame(business_msg_t m) {
    char body[512] = "";
    if (m.data != NULL && m.length < sizeof body) memcpy(body, m.data, m.length);
    pthread_mutex_lock(&lock);
    if (m.opcode == OPCODE_RESPONSE && m.modId == SYSTEM_MODULE_ID && m.msgId == VERSION_INFO)
        get_protocol_version(body, version, sizeof version);
    if (m.opcode == OPCODE_NOTIFICATION && m.modId == RECORD_MODULE_ID && m.msgId == RECORD_DATA) ++blocks;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
    return 0;
}

/* Waits (20 s at most) until the version and n denoised blocks arrived; call with lock held. */
static int wait_for(int n) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20;
    while ((version[0] == '\0' || blocks < n) && pthread_cond_timedwait(&changed, &lock, &deadline) == 0) {
    }
    return version[0] != '\0' && blocks >= n;
}

int main(void) {
    if (hid_open() == NULL) return fprintf(stderr, "first_block: cannot open the board\n"), 1;
    protocol_proc_init(send_to_usb_device, recv_from_usb_device, on_frame, err_proc);
    if (get_system_status() != 0) return 1;
    pthread_mutex_lock(&lock);
    int ok = wait_for(0);
    pthread_mutex_unlock(&lock);
    /* The board answered: the library may send it commands now. */
    __atomic_store_n(&is_boot, 1, __ATOMIC_RELEASE);
    if (!ok || start_to_record_denoised_sound() != 0) return fprintf(stderr, "first_block: no version\n"), 1;
    pthread_mutex_lock(&lock);
    ok = wait_for(1);
    printf("board version \"%s\", %d denoised block(s)\n", version, blocks);
    pthread_mutex_unlock(&lock);
    return ok ? 0 : 1;
}
