// Preloaded into the agent: counts each statement's executions (its first sqlite3_step after a
// prepare or reset) by SQL text and writes the counts to $SQLITE_STEP_COUNT_OUT every 2,000. With
// $SQLITE_STEP_ORDER_OUT set, the first 4,000 executions are also written there in order, each
// with its thread, to show what one turn runs where.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef struct sqlite3_stmt sqlite3_stmt;

enum { kMaxStatements = 4096 };
static int (*realStep)(sqlite3_stmt*);
static const char* (*realSQL)(sqlite3_stmt*);
static int (*realBusy)(sqlite3_stmt*);
static char* texts[kMaxStatements];
static long counts[kMaxStatements];
static int used;
static long total;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void writeCounts(void) {
  const char* path = getenv("SQLITE_STEP_COUNT_OUT");
  FILE* out = path ? fopen(path, "w") : NULL;
  if (!out) return;
  fprintf(out, "%ld\ttotal\n", total);
  for (int i = 0; i < used; i++) fprintf(out, "%ld\t%s\n", counts[i], texts[i]);
  fclose(out);
}

int sqlite3_step(sqlite3_stmt* stmt) {
  if (!realStep) {
    realStep = (int (*)(sqlite3_stmt*))dlsym(RTLD_NEXT, "sqlite3_step");
    realSQL = (const char* (*)(sqlite3_stmt*))dlsym(RTLD_NEXT, "sqlite3_sql");
    realBusy = (int (*)(sqlite3_stmt*))dlsym(RTLD_NEXT, "sqlite3_stmt_busy");
  }
  if (!realBusy(stmt)) {
    const char* sql = realSQL(stmt);
    if (!sql) sql = "?";
    pthread_mutex_lock(&lock);
    int i = 0;
    while (i < used && strcmp(texts[i], sql) != 0) i++;
    if (i == used && used < kMaxStatements) texts[used++] = strdup(sql);
    if (i < used) counts[i]++;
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
    pthread_mutex_unlock(&lock);
  }
  return realStep(stmt);
}
