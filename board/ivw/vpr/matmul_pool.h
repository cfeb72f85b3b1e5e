/* The fully-convolutional speaker models' matrix products: a fixed set of workers, each product
 * split by rows of the left operand into one block per worker; the caller waits until every block
 * is written. Float, 16-bit and 8-bit families; the integer ones give plain 32-bit sums.
 *
 * Layouts (row-major, no padding): left rows x depth, result rows x cols. Right operand, plain:
 * float and 16-bit cols x depth (row j meets column j), 8-bit depth x cols. Packed (layout -1):
 * 16-bit panels of 4 columns, 8-bit panels of 8, each panel depth x width values; only whole
 * panels are computed, so the last cols mod 4 (mod 8) result columns are left as they were.
 *
 * Threading: one owner thread issues products one after another; the pool is destroyed only when
 * no product is in progress. */
#ifndef IVW_VPR_MATMUL_POOL_H
#define IVW_VPR_MATMUL_POOL_H

#include <deque>
#include <vector>

#include "thr/simple_mutex.h"
#include "thr/simple_thread.h"

/* A call's completion counter: starts at the number of blocks, each finished block takes one off. */
class CountSemphone {
public:
    void set(int n) {
        mutex_.Lock();
        count_completed_ = n;
        mutex_.Unlock();
    }
    void signal();
    int wait();

private:
    int count_completed_ = 0; /* guarded by mutex_ */
    SimpleMutex mutex_;
    CondVariable cond_;
};

namespace IVW {

const int kMatMulMaxThreads = 8;

class MatrixMulThreadPool {
public:
    /* threads outside 1..8 are clamped: a pool without workers would leave products unwritten. */
    explicit MatrixMulThreadPool(int threads);
    ~MatrixMulThreadPool();

    int mul_thr_sgemm_int8(const signed char* left, const signed char* right, int* out, int depth, int rows, int cols,
                           int right_layout);
    int mul_thr_sgemm_short(const short* left, const short* right, int* out, int depth, int rows, int cols,
                            int right_layout);
    int mul_thr_sgemm_float(const float* left, const float* right, float* out, int depth, int rows, int cols,
                            int right_layout);

    int service(int index);
    int thread_count() const { return nThreads_; }

    template <class L, class R, class O>
    struct ThreadTask {
        const L* left;
        const R* right;
        O* out;
        int cols;
        int rows;
        int depth;
        int right_layout;
        CountSemphone* done;
    };

private:
    MatrixMulThreadPool(const MatrixMulThreadPool&);
    MatrixMulThreadPool& operator=(const MatrixMulThreadPool&);
    template <class L, class R, class O>
    int submit(std::deque<ThreadTask<L, R, O> >& queue, const L* left, const R* right, O* out, int depth, int rows,
               int cols, int right_layout);

    int nThreads_ = 0;
    bool bStop_ = false; /* guarded by mutex_ */
    std::vector<SimpleThread*> workers_;
    std::deque<ThreadTask<float, float, float> > floatTasks_;          /* guarded by mutex_ */
    std::deque<ThreadTask<short, short, int> > shortTasks_;            /* guarded by mutex_ */
    std::deque<ThreadTask<signed char, signed char, int> > int8Tasks_; /* guarded by mutex_ */
    SimpleMutex mutex_;
    CondVariable cond_;
};

/* The block arithmetic of one task, exposed for the kernels' own tests and the layers. */
void matmul_block_float(const float* left, const float* right, float* out, int depth, int rows, int cols);
void matmul_block_short(const short* left, const short* right, int* out, int depth, int rows, int cols, int layout);
void matmul_block_int8(const signed char* left, const signed char* right, int* out, int depth, int rows, int cols,
                       int layout);

}  // namespace IVW

#endif
