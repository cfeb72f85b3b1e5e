/*
 * Multiplies matrices by cutting the left operand into row blocks that worker threads compute side
 * by side. The typed entry points share one template, which queues a block per worker and then
 * sleeps on a counter held on its own stack. A worker takes a block under the pool mutex, runs the
 * matching kernel without it, and signals that counter. The blocks read the same right operand and
 * write separate result rows, so the arithmetic itself needs no lock.
 */
#include "matmul_pool.h"

#include <stdint.h>
#include <stdio.h>

void CountSemphone::signal() {
    mutex_.Lock();
    --count_completed_;
    if (count_completed_ < 0) printf("CountSemphone error, count_completed_ < 0 err\n");
    // Notified with the mutex still held: the waiter cannot leave wait() and end the counter's
    // lifetime before this call has finished.
    cond_.notify_one();
    mutex_.Unlock();
}

int CountSemphone::wait() {
    mutex_.Lock();
    while (count_completed_ > 0) cond_.wait(mutex_);
    // Reached at once if all blocks finished before the wait began; a count driven below zero also
    // ends the wait and is put back to 0 here.
    count_completed_ = 0;
    mutex_.Unlock();
    return 1;
}

namespace IVW {

namespace {

// Sums wrap as the board's registers do; unsigned arithmetic keeps that defined.
inline int32_t wrap_add(int32_t acc, int32_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(v));
}

// The 8-bit lane rule: four products summed in a wrapping 16-bit lane, the lane widened into the
// 32-bit result; the last depth mod 4 products are widened one by one.
inline int32_t dot_int8(const signed char* a, const signed char* b, int stride, int depth) {
    // With depth 6, products 0 to 3 share one lane and products 4 and 5 are added singly. Four
    // products of 127 x 127 make 64516, which the lane turns into -1020 before widening, so the
    // result can differ from an exact sum.
    int32_t acc = 0;
    int k = 0;
    for (; k + 3 < depth; k += 4) {
        uint16_t part = 0;
        for (int t = 0; t < 4; ++t)
            part = static_cast<uint16_t>(part +
                                         static_cast<uint16_t>(static_cast<int16_t>(a[k + t] * b[(k + t) * stride])));
        acc = wrap_add(acc, static_cast<int16_t>(part));
    }
    for (; k < depth; ++k) acc = wrap_add(acc, a[k] * b[k * stride]);
    return acc;
}

}  // namespace

void matmul_block_float(const float* left, const float* right, float* out, int depth, int rows, int cols) {
    for (int r = 0; r < rows; ++r) {
        const float* a = left + static_cast<size_t>(r) * depth;
        for (int j = 0; j < cols; ++j) {
            const float* b = right + static_cast<size_t>(j) * depth;
            // Terms are added in rising k; another order could change the rounding. A depth of 0
            // writes 0.
            float s = 0.0f;
            for (int k = 0; k < depth; ++k) {
                const float p = a[k] * b[k];
                s += p;
            }
            out[static_cast<size_t>(r) * cols + j] = s;
        }
    }
}

void matmul_block_short(const short* left, const short* right, int* out, int depth, int rows, int cols, int layout) {
    if (layout == -1) {
        const int panels = cols / 4;
        for (int r = 0; r < rows; ++r) {
            const short* a = left + static_cast<size_t>(r) * depth;
            for (int p = 0; p < panels; ++p) {
                // Within a panel the four columns are interleaved: value k of column c sits at k *
                // 4 + c. The result row still advances by the full cols, not by the columns
                // computed.
                const short* panel = right + static_cast<size_t>(p) * depth * 4;
                int32_t acc[4] = {0, 0, 0, 0};
                for (int k = 0; k < depth; ++k)
                    for (int c = 0; c < 4; ++c) acc[c] = wrap_add(acc[c], a[k] * panel[k * 4 + c]);
                for (int c = 0; c < 4; ++c) out[static_cast<size_t>(r) * cols + 4 * p + c] = acc[c];
            }
        }
        return;
    }
    for (int r = 0; r < rows; ++r) {
        const short* a = left + static_cast<size_t>(r) * depth;
        for (int j = 0; j < cols; ++j) {
            const short* b = right + static_cast<size_t>(j) * depth;
            int32_t acc = 0;
            for (int k = 0; k < depth; ++k) acc = wrap_add(acc, a[k] * b[k]);
            out[static_cast<size_t>(r) * cols + j] = acc;
        }
    }
}

void matmul_block_int8(const signed char* left, const signed char* right, int* out, int depth, int rows, int cols,
                       int layout) {
    for (int r = 0; r < rows; ++r) {
        const signed char* a = left + static_cast<size_t>(r) * depth;
        int* o = out + static_cast<size_t>(r) * cols;
        if (layout == -1) {
            const int panels = cols / 8;
            for (int p = 0; p < panels; ++p) {
                const signed char* panel = right + static_cast<size_t>(p) * depth * 8;
                // Stride 8 steps down one column of the interleaved panel; the plain case below
                // does the same with stride cols.
                for (int c = 0; c < 8; ++c) o[8 * p + c] = dot_int8(a, panel + c, 8, depth);
            }
            continue;
        }
        // The 16-bit lane rule covers whole groups of eight columns only. With cols 10, columns 0
        // to 7 go through dot_int8 while 8 and 9 are summed directly in 32 bits, so equal data may
        // give different values in the two ranges.
        const int full = cols / 8 * 8;
        for (int j = 0; j < full; ++j) o[j] = dot_int8(a, right + j, cols, depth);
        for (int j = full; j < cols; ++j) {
            int32_t acc = 0;
            for (int k = 0; k < depth; ++k) acc = wrap_add(acc, a[k] * right[static_cast<size_t>(k) * cols + j]);
            o[j] = acc;
        }
    }
}

MatrixMulThreadPool::MatrixMulThreadPool(int threads) {
    if (threads > kMatMulMaxThreads) {
        printf("matrix_multiple_asyn | thread_num %d > %d \n", threads, kMatMulMaxThreads);
        threads = kMatMulMaxThreads;
    }
    if (threads < 1) threads = 1;
    nThreads_ = threads;
    // Holding the mutex stops new workers at their first Lock until the whole list is built.
    mutex_.Lock();
    bStop_ = false;
    for (int i = 0; i < threads; ++i) workers_.push_back(new SimpleThread([this, i]() { service(i); }));
    mutex_.Unlock();
}

MatrixMulThreadPool::~MatrixMulThreadPool() {
    mutex_.Lock();
    bStop_ = true;
    for (size_t i = 0; i < workers_.size(); ++i) cond_.notify_one();
    // Released before the joins, since a worker needs the mutex to wake and see bStop_.
    mutex_.Unlock();
    for (SimpleThread* t : workers_) {
        t->join();
        delete t;
    }
    workers_.clear();
}

template <class L, class R, class O>
int MatrixMulThreadPool::submit(std::deque<ThreadTask<L, R, O> >& queue, const L* left, const R* right, O* out,
                                int depth, int rows, int cols, int right_layout) {
    const int n = nThreads_;
    CountSemphone done;
    // Set before any block is queued, because a worker may finish and signal as soon as it can
    // take one.
    done.set(n);
    const int m = rows / n;
    mutex_.Lock();
    for (int i = 0; i < n; ++i) {
        ThreadTask<L, R, O> t;
        t.left = left + static_cast<size_t>(i) * m * depth;
        t.right = right;
        t.out = out + static_cast<size_t>(i) * m * cols;
        t.cols = cols;
        // The last block takes the remainder: 10 rows on 4 workers split 2, 2, 2, 4. With 3 rows
        // the first three blocks are empty and the last has all 3; empty blocks still signal, so
        // the count reaches 0.
        t.rows = i == n - 1 ? rows - (n - 1) * m : m;
        t.depth = depth;
        t.right_layout = right_layout;
        t.done = &done;
        queue.push_back(t);
    }
    mutex_.Unlock();
    // A notification that finds no sleeping worker does no harm, as busy workers look at the
    // queues again before they wait.
    for (int i = 0; i < n; ++i) cond_.notify_one();
    done.wait();
    return 0;
}

int MatrixMulThreadPool::mul_thr_sgemm_int8(const signed char* left, const signed char* right, int* out, int depth,
                                            int rows, int cols, int right_layout) {
    return submit(int8Tasks_, left, right, out, depth, rows, cols, right_layout);
}

int MatrixMulThreadPool::mul_thr_sgemm_short(const short* left, const short* right, int* out, int depth, int rows,
                                             int cols, int right_layout) {
    return submit(shortTasks_, left, right, out, depth, rows, cols, right_layout);
}

int MatrixMulThreadPool::mul_thr_sgemm_float(const float* left, const float* right, float* out, int depth, int rows,
                                             int cols, int right_layout) {
    return submit(floatTasks_, left, right, out, depth, rows, cols, right_layout);
}

int MatrixMulThreadPool::service(int) {
    for (;;) {
        mutex_.Lock();
        int kind = -1;
        ThreadTask<float, float, float> tf = {};
        ThreadTask<short, short, int> ts = {};
        ThreadTask<signed char, signed char, int> t8 = {};
        for (;;) {
            if (!floatTasks_.empty() || !shortTasks_.empty() || !int8Tasks_.empty() || bStop_) {
                // Stop is tested ahead of the queues, so blocks still queued are dropped and never
                // signalled.
                if (bStop_) {
                    mutex_.Unlock();
                    return 0;
                }
                if (!floatTasks_.empty()) {
                    tf = floatTasks_.front();
                    floatTasks_.pop_front();
                    kind = 0;
                } else if (!shortTasks_.empty()) {
                    ts = shortTasks_.front();
                    shortTasks_.pop_front();
                    kind = 1;
                } else {
                    t8 = int8Tasks_.front();
                    int8Tasks_.pop_front();
                    kind = 2;
                }
                break;
            }
            cond_.wait(mutex_);
        }
        // The task was copied out, so the product runs unlocked and other workers can fetch theirs
        // meanwhile.
        mutex_.Unlock();
        if (kind == 0) {
            matmul_block_float(tf.left, tf.right, tf.out, tf.depth, tf.rows, tf.cols);
            // Signalling comes last in each branch: once the final block reports, the caller may
            // return, and the counter and operands may be gone.
            tf.done->signal();
        } else if (kind == 1) {
            matmul_block_short(ts.left, ts.right, ts.out, ts.depth, ts.rows, ts.cols, ts.right_layout);
            ts.done->signal();
        } else {
            matmul_block_int8(t8.left, t8.right, t8.out, t8.depth, t8.rows, t8.cols, t8.right_layout);
            t8.done->signal();
        }
    }
}

}  // namespace IVW
