// Threads support of the suite: mutex handles and sleeps. Sleeps run on the
// process clock of sup_gen, so they cost nothing while it is virtual.
#pragma once

struct THR_MUTEX;

// A new unlocked, non-recursive mutex; never null.
THR_MUTEX* thr_mutex_create();
void thr_mutex_destroy(THR_MUTEX* mutex);
void thr_mutex_lock(THR_MUTEX* mutex);
void thr_mutex_unlock(THR_MUTEX* mutex);

void thr_msleep(unsigned milliseconds);
void thr_usleep(unsigned microseconds);
