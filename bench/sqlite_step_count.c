// Preloaded into the agent: counts each statement's executions (its first sqlite3_step after a
// prepare or reset) by SQL text and writes the counts to $SQLITE_STEP_COUNT_OUT every 2,000, each
// with the calling thread's CPU time inside all of the statement's steps (user and system, in
// microseconds; the two clock reads a step add a little to every figure). With
// $SQLITE_STEP_ORDER_OUT set, the first 4,000 executions are also written there in order, each
// with its thread, to show what one turn runs where.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef struct sqlite3_stmt sqlite3_stmt;

enum { kMaxStatements = 4096 };
static int (*realStep)(sqlite3_stmt*);
static const char* (*realSQL)(sqlite3_stmt*);
static int (*realBusy)(sqlite3_stmt*);
static char* texts[kMaxStatements];
static long counts[kMaxStatements];
static double micros[kMaxStatements];
// The statement a step belongs to, found by its address and one comparison of texts: a freed
// statement's address may come back for another text.
enum { kSlots = 8192 };
static struct {
  sqlite3_stmt* stmt;
  int index;
} slots[kSlots];
static int used;
static long total;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void writeCounts(void) {
  const char* path = getenv("SQLITE_STEP_COUNT_OUT");
  FILE* out = path ? fopen(path, "w") : NULL;
  if (!out) return;
  fprintf(out, "%ld\ttotal\n", total);
  for (int i = 0; i < used; i++) fprintf(out, "%ld\t%.1f\t%s\n", counts[i], micros[i], texts[i]);
  fclose(out);
}

static double threadMicros(void) {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

// The statement's index, lock held.
static int indexOf(sqlite3_stmt* stmt, const char* sql) {
  size_t h = ((size_t)stmt >> 4) % kSlots;
  if (slots[h].stmt == stmt && strcmp(texts[slots[h].index], sql) == 0) return slots[h].index;
  int i = 0;
  while (i < used && strcmp(texts[i], sql) != 0) i++;
  if (i == used) {
    if (used == kMaxStatements) return -1;
    texts[used++] = strdup(sql);
  }
  slots[h].stmt = stmt;
  slots[h].index = i;
  return i;
}

int sqlite3_step(sqlite3_stmt* stmt) {
  if (!realStep) {
    realStep = (int (*)(sqlite3_stmt*))dlsym(RTLD_NEXT, "sqlite3_step");
    realSQL = (const char* (*)(sqlite3_stmt*))dlsym(RTLD_NEXT, "sqlite3_sql");
    realBusy = (int (*)(sqlite3_stmt*))dlsym(RTLD_NEXT, "sqlite3_stmt_busy");
  }
  const int first = !realBusy(stmt);
  const char* sql = realSQL(stmt);
  if (!sql) sql = "?";
  const double start = threadMicros();
  const int rc = realStep(stmt);
  const double spent = threadMicros() - start;
  pthread_mutex_lock(&lock);
  const int i = indexOf(stmt, sql);
  if (i >= 0) {
    micros[i] += spent;
    if (first) counts[i]++;
  }
  if (first) {
    if (total < 4000) {
      static FILE* order;
      const char* path = getenv("SQLITE_STEP_ORDER_OUT");
      if (!order && path) order = fopen(path, "w");
      if (order) {
        fprintf(order, "%ld\t%.160s\n", (long)syscall(SYS_gettid), sql);
        if (total == 3999) fclose(order);
      }
    }
    if (++total % 2000 == 0) writeCounts();
  }
  pthread_mutex_unlock(&lock);
  return rc;
}
