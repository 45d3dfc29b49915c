#include "sup_thr.h"

#include "sup_gen.h"

#include <mutex>

struct THR_MUTEX {
    std::mutex mutex;
};

THR_MUTEX* thr_mutex_create()
{
    return new THR_MUTEX;
}

void thr_mutex_destroy(THR_MUTEX* mutex)
{
    delete mutex;
}

void thr_mutex_lock(THR_MUTEX* mutex)
{
    mutex->mutex.lock();
}

void thr_mutex_unlock(THR_MUTEX* mutex)
{
    mutex->mutex.unlock();
}

void thr_msleep(unsigned milliseconds)
{
    gen_clock_sleep_us(uint64_t(milliseconds) * 1000);
}

void thr_usleep(unsigned microseconds)
{
    gen_clock_sleep_us(microseconds);
}
