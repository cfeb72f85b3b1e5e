/* Stand-in capture device for a machine without a sound card (never installed): an ALSA external
 * plugin of type "simcapture" that serves the 16-bit little-endian samples of a file as captured
 * audio, at the rates and channel count its configuration accepts, in real time or as fast as the
 * reader takes it. After the file's end it delivers silence, as a quiet microphone would.
 *
 * Tests and tools select it with an asoundrc of their own named by ALSA_CONFIG_PATH:
 *
 *   pcm_type.simcapture { lib "<build>/sim/alsa/libasound_module_pcm_simcapture.so" }
 *   pcm.mic {
 *       type simcapture
 *       file "/path/audio.pcm"   # required
 *       rates [ 16000 ]          # accepted rates (one number or a list); default 16000
 *       channels 1               # default 1
 *       realtime yes             # no: every read is served at once
 *       periods 0                # a fixed period count (0: any of 2..64)
 *       overrun_after 0          # report one overrun after this many frames (0: never)
 *       hint { show on description "..." ioid Input }
 *   }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define SIM_MAX_RATES 16
#define SIM_SAMPLE_BYTES 2

typedef struct {
    snd_pcm_ioplug_t io;
    int file_fd;
    int timer_fd; /* the poll descriptor: ticks once per period while running */
    int realtime;
    unsigned rates[SIM_MAX_RATES];
    unsigned rate_count;
    unsigned channels;
    unsigned periods;
    uint64_t overrun_after;
    int overrun_reported;
    /* Guarded by lock: the library drops its own lock around prepare, start and stop, so a reader's
     * poll can run beside them. */
    pthread_mutex_t lock;
    int running;
    struct timespec started;
    uint64_t delivered; /* frames handed to the reader since the last prepare */
} sim_capture;

static uint64_t elapsed_frames(const sim_capture* sim) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ns = (int64_t)(now.tv_sec - sim->started.tv_sec) * 1000000000 + (now.tv_nsec - sim->started.tv_nsec);
    if (ns < 0) ns = 0;
    return (uint64_t)ns * sim->io.rate / 1000000000u;
}

/* Frames the device holds for the reader, or a value beyond the buffer on an overrun. */
static uint64_t available(const sim_capture* sim) {
    if (!sim->running) return 0;
    if (!sim->realtime) return sim->io.buffer_size - 1;
    return elapsed_frames(sim) - sim->delivered;
}

static void arm_timer(sim_capture* sim, long long first_ns, long long interval_ns) {
    struct itimerspec spec;
    memset(&spec, 0, sizeof spec);
    spec.it_value.tv_sec = first_ns / 1000000000;
    spec.it_value.tv_nsec = first_ns % 1000000000;
    spec.it_interval.tv_sec = interval_ns / 1000000000;
    spec.it_interval.tv_nsec = interval_ns % 1000000000;
    timerfd_settime(sim->timer_fd, 0, &spec, NULL);
}

static void clear_timer(sim_capture* sim) {
    uint64_t ticks;
    while (read(sim->timer_fd, &ticks, sizeof ticks) == (ssize_t)sizeof ticks) {
    }
}

static int sim_start(snd_pcm_ioplug_t* io) {
    sim_capture* sim = io->private_data;
    pthread_mutex_lock(&sim->lock);
    clock_gettime(CLOCK_MONOTONIC, &sim->started);
    sim->delivered = 0;
    sim->running = 1;
    clear_timer(sim);
    if (sim->realtime) {
        long long period_ns = (long long)io->period_size * 1000000000LL / io->rate;
        arm_timer(sim, period_ns, period_ns);
    } else {
        arm_timer(sim, 1, 0); /* stays readable: every read is served at once */
    }
    pthread_mutex_unlock(&sim->lock);
    return 0;
}

static int sim_stop(snd_pcm_ioplug_t* io) {
    sim_capture* sim = io->private_data;
    pthread_mutex_lock(&sim->lock);
    sim->running = 0;
    /* A reader blocked in poll must wake and learn that the stream stopped. */
    arm_timer(sim, 1, 0);
    pthread_mutex_unlock(&sim->lock);
    return 0;
}

static int sim_prepare(snd_pcm_ioplug_t* io) {
    sim_capture* sim = io->private_data;
    /* Prepared, the stream waits for its next start (after an overrun too). */
    pthread_mutex_lock(&sim->lock);
    sim->running = 0;
    sim->delivered = 0;
    pthread_mutex_unlock(&sim->lock);
    return 0;
}

static snd_pcm_sframes_t sim_pointer(snd_pcm_ioplug_t* io) {
    sim_capture* sim = io->private_data;
    snd_pcm_sframes_t pos;
    pthread_mutex_lock(&sim->lock);
    uint64_t avail = available(sim);
    if (avail > io->buffer_size) {
        pos = -EPIPE;
    } else if (sim->running && sim->overrun_after && !sim->overrun_reported && sim->delivered >= sim->overrun_after) {
        sim->overrun_reported = 1;
        pos = -EPIPE;
    } else {
        pos = (snd_pcm_sframes_t)((sim->delivered + avail) % io->buffer_size);
    }
    pthread_mutex_unlock(&sim->lock);
    return pos;
}

static snd_pcm_sframes_t sim_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    sim_capture* sim = io->private_data;
    /* Interleaved access: the first channel's area addresses whole frames. */
    size_t frame_bytes = (size_t)sim->channels * SIM_SAMPLE_BYTES;
    char* dst = (char*)areas[0].addr + areas[0].first / 8 + offset * (areas[0].step / 8);
    size_t want = size * frame_bytes;
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(sim->file_fd, dst + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    memset(dst + got, 0, want - got);
    pthread_mutex_lock(&sim->lock);
    sim->delivered += size;
    pthread_mutex_unlock(&sim->lock);
    return (snd_pcm_sframes_t)size;
}

static int sim_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
    (void)pfd;
    (void)nfds;
    sim_capture* sim = io->private_data;
    pthread_mutex_lock(&sim->lock);
    if (!sim->running) {
        *revents = POLLERR;
    } else {
        if (sim->realtime) clear_timer(sim);
        *revents = available(sim) > 0 ? POLLIN : 0;
    }
    pthread_mutex_unlock(&sim->lock);
    return 0;
}

static int sim_close(snd_pcm_ioplug_t* io) {
    sim_capture* sim = io->private_data;
    close(sim->file_fd);
    close(sim->timer_fd);
    pthread_mutex_destroy(&sim->lock);
    free(sim);
    return 0;
}

static const snd_pcm_ioplug_callback_t sim_callbacks = {
    .start = sim_start,
    .stop = sim_stop,
    .pointer = sim_pointer,
    .transfer = sim_transfer,
    .close = sim_close,
    .prepare = sim_prepare,
    .poll_revents = sim_poll_revents,
};

static int read_rates(snd_config_t* node, sim_capture* sim) {
    long value;
    if (snd_config_get_integer(node, &value) == 0) {
        if (value <= 0) return -EINVAL;
        sim->rates[0] = (unsigned)value;
        sim->rate_count = 1;
        return 0;
    }
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) return -EINVAL;
    snd_config_iterator_t i, next;
    sim->rate_count = 0;
    snd_config_for_each(i, next, node) {
        snd_config_t* item = snd_config_iterator_entry(i);
        if (snd_config_get_integer(item, &value) < 0 || value <= 0 || sim->rate_count == SIM_MAX_RATES) return -EINVAL;
        sim->rates[sim->rate_count++] = (unsigned)value;
    }
    return sim->rate_count > 0 ? 0 : -EINVAL;
}

static int set_constraints(sim_capture* sim) {
    static const unsigned accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE};
    snd_pcm_ioplug_t* io = &sim->io;
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, accesses)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, sim->channels, sim->channels)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, sim->rate_count, sim->rates)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1 << 24)) < 0)
        return err;
    unsigned lo = sim->periods ? sim->periods : 2, hi = sim->periods ? sim->periods : 64;
    return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, lo, hi);
}

SND_PCM_PLUGIN_DEFINE_FUNC(simcapture) {
    (void)root;
    const char* file = NULL;
    long channels = 1, periods = 0, overrun_after = 0;
    int realtime = 1;
    snd_config_t* rates = NULL;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
        if (!strcmp(id, "file")) {
            if (snd_config_get_string(n, &file) < 0) {
                SNDERR("simcapture: file must be a string");
                return -EINVAL;
            }
        } else if (!strcmp(id, "rates")) {
            rates = n;
        } else if (!strcmp(id, "channels")) {
            if (snd_config_get_integer(n, &channels) < 0 || channels < 1 || channels > 8) {
                SNDERR("simcapture: channels must be 1..8");
                return -EINVAL;
            }
        } else if (!strcmp(id, "periods")) {
            if (snd_config_get_integer(n, &periods) < 0 || periods < 0 || periods > 64) {
                SNDERR("simcapture: periods must be 0..64");
                return -EINVAL;
            }
        } else if (!strcmp(id, "overrun_after")) {
            if (snd_config_get_integer(n, &overrun_after) < 0 || overrun_after < 0) {
                SNDERR("simcapture: overrun_after must be a frame count");
                return -EINVAL;
            }
        } else if (!strcmp(id, "realtime")) {
            if ((realtime = snd_config_get_bool(n)) < 0) {
                SNDERR("simcapture: realtime must be a boolean");
                return -EINVAL;
            }
        } else {
            SNDERR("simcapture: unknown field %s", id);
            return -EINVAL;
        }
    }
    if (!file) {
        SNDERR("simcapture: no file given");
        return -EINVAL;
    }
    if (stream != SND_PCM_STREAM_CAPTURE) {
        SNDERR("simcapture: capture only");
        return -EINVAL;
    }
    sim_capture* sim = calloc(1, sizeof *sim);
    if (!sim) return -ENOMEM;
    pthread_mutex_init(&sim->lock, NULL);
    sim->channels = (unsigned)channels;
    sim->periods = (unsigned)periods;
    sim->overrun_after = (uint64_t)overrun_after;
    sim->realtime = realtime;
    sim->rates[0] = 16000;
    sim->rate_count = 1;
    if (rates && read_rates(rates, sim) < 0) {
        SNDERR("simcapture: rates must be a positive number or a list of them");
        free(sim);
        return -EINVAL;
    }
    sim->file_fd = open(file, O_RDONLY | O_CLOEXEC);
    if (sim->file_fd < 0) {
        int err = -errno;
        SNDERR("simcapture: cannot open %s", file);
        free(sim);
        return err;
    }
    sim->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (sim->timer_fd < 0) {
        int err = -errno;
        close(sim->file_fd);
        free(sim);
        return err;
    }
    sim->io.version = SND_PCM_IOPLUG_VERSION;
    sim->io.name = "simulated capture from a file";
    sim->io.callback = &sim_callbacks;
    sim->io.private_data = sim;
    sim->io.poll_fd = sim->timer_fd;
    sim->io.poll_events = POLLIN;
    sim->io.mmap_rw = 0;
    int err = snd_pcm_ioplug_create(&sim->io, name, stream, mode);
    if (err < 0) {
        close(sim->file_fd);
        close(sim->timer_fd);
        free(sim);
        return err;
    }
    if ((err = set_constraints(sim)) < 0) {
        snd_pcm_ioplug_delete(&sim->io); /* closes through sim_close */
        return err;
    }
    *pcmp = sim->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(simcapture);
