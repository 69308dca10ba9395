/* Stands in for CoreGraphics and CoreFoundation in tests: the same C
 * symbols the macOS window backend binds, over a window list that the test
 * sets up with the fake_* functions. It checks the arguments the backend must
 * pass (list options, string encoding, number type) and counts the access
 * requests and the lists that were copied but not released.
 *
 * Built twice: FAKE_NO_REQUEST leaves out CGRequestScreenCaptureAccess. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum kind { K_STR = 1, K_NUM, K_RECT, K_DICT, K_ARRAY };

#define MAX_ENTRIES 8
#define MAX_WINDOWS 16
#define MAX_STRINGS 256

struct obj {
  int kind;
  char *text;                 /* K_STR */
  int64_t num;                /* K_NUM */
  double x, y, w, h;          /* K_RECT */
  const char *keys[MAX_ENTRIES]; /* K_DICT */
  struct obj *values[MAX_ENTRIES];
  int entries;
  struct obj *items[MAX_WINDOWS]; /* K_ARRAY */
  int count;
};

static struct obj windows[MAX_WINDOWS];
static int window_count;
/* Every value object made for the windows, freed by fake_reset. */
static struct obj *values[MAX_WINDOWS * MAX_ENTRIES];
static int value_count;
/* Strings made by CFStringCreateWithCString: the backend keeps its keys for
 * good, so they stay reachable from here. */
static struct obj *strings[MAX_STRINGS];
static int string_count;

static int access_granted = 1;
static int no_list;
static int live_lists;
static int bad_calls;
static int requests;
static int fail_string_create;
static uint32_t last_options = 0xffffffffu;
static uint32_t last_relative = 0xffffffffu;

static struct obj *new_value(int kind) {
  struct obj *o = calloc(1, sizeof *o);
  o->kind = kind;
  values[value_count++] = o;
  return o;
}

static void put(int win, const char *key, struct obj *value) {
  struct obj *d = &windows[win];
  for (int i = 0; i < d->entries; i++) {
    if (strcmp(d->keys[i], key) == 0) {
      d->values[i] = value;
      return;
    }
  }
  d->keys[d->entries] = strdup(key);
  d->values[d->entries] = value;
  d->entries++;
}

void fake_reset(void) {
  for (int i = 0; i < value_count; i++) {
    free(values[i]->text);
    free(values[i]);
  }
  value_count = 0;
  for (int i = 0; i < window_count; i++) {
    for (int k = 0; k < windows[i].entries; k++) free((char *)windows[i].keys[k]);
  }
  memset(windows, 0, sizeof windows);
  window_count = 0;
  access_granted = 1;
  no_list = 0;
  live_lists = 0;
  bad_calls = 0;
  requests = 0;
  fail_string_create = 0;
  last_options = last_relative = 0xffffffffu;
}

int fake_add_window(void) {
  int i = window_count++;
  windows[i].kind = K_DICT;
  return i;
}

void fake_set_str(int win, const char *key, const char *text) {
  struct obj *o = new_value(K_STR);
  o->text = strdup(text);
  put(win, key, o);
}

void fake_set_num(int win, const char *key, int64_t n) {
  struct obj *o = new_value(K_NUM);
  o->num = n;
  put(win, key, o);
}

void fake_set_rect(int win, const char *key, double x, double y, double w, double h) {
  struct obj *o = new_value(K_RECT);
  o->x = x;
  o->y = y;
  o->w = w;
  o->h = h;
  put(win, key, o);
}

void fake_set_access(int granted) { access_granted = granted; }
void fake_set_no_list(int on) { no_list = on; }
void fake_fail_string_create(int on) { fail_string_create = on; }
int fake_live_lists(void) { return live_lists; }
int fake_bad_calls(void) { return bad_calls; }
int fake_requests(void) { return __atomic_load_n(&requests, __ATOMIC_SEQ_CST); }
uint32_t fake_last_options(void) { return last_options; }
uint32_t fake_last_relative(void) { return last_relative; }

/* CoreGraphics */

const void *CGWindowListCopyWindowInfo(uint32_t options, uint32_t relative) {
  last_options = options;
  last_relative = relative;
  if (no_list) return NULL;
  struct obj *a = calloc(1, sizeof *a);
  a->kind = K_ARRAY;
  for (int i = 0; i < window_count; i++) a->items[i] = &windows[i];
  a->count = window_count;
  __atomic_add_fetch(&live_lists, 1, __ATOMIC_SEQ_CST);
  return a;
}

struct rect {
  double x, y, w, h;
};

_Bool CGRectMakeWithDictionaryRepresentation(const void *dict, struct rect *r) {
  const struct obj *o = dict;
  if (o == NULL || o->kind != K_RECT) return 0;
  r->x = o->x;
  r->y = o->y;
  r->w = o->w;
  r->h = o->h;
  return 1;
}

_Bool CGPreflightScreenCaptureAccess(void) { return access_granted != 0; }

#ifndef FAKE_NO_REQUEST
_Bool CGRequestScreenCaptureAccess(void) {
  __atomic_add_fetch(&requests, 1, __ATOMIC_SEQ_CST);
  /* The system's request takes a while; a second caller racing past an
   * unguarded flag would get here too. */
  usleep(20000);
  return 0;
}
#endif

/* CoreFoundation */

long CFArrayGetCount(const void *array) {
  const struct obj *a = array;
  if (a == NULL || a->kind != K_ARRAY) {
    bad_calls++;
    return 0;
  }
  return a->count;
}

const void *CFArrayGetValueAtIndex(const void *array, long i) {
  const struct obj *a = array;
  if (a == NULL || a->kind != K_ARRAY || i < 0 || i >= a->count) {
    bad_calls++;
    return NULL;
  }
  return a->items[i];
}

const void *CFDictionaryGetValue(const void *dict, const void *key) {
  const struct obj *d = dict, *k = key;
  if (d == NULL || d->kind != K_DICT || k == NULL || k->kind != K_STR) {
    bad_calls++;
    return NULL;
  }
  for (int i = 0; i < d->entries; i++) {
    if (strcmp(d->keys[i], k->text) == 0) return d->values[i];
  }
  return NULL;
}

#define UTF8 0x08000100u

const void *CFStringCreateWithCString(const void *alloc, const char *text, uint32_t enc) {
  if (alloc != NULL || enc != UTF8 || fail_string_create || string_count == MAX_STRINGS) {
    return NULL;
  }
  struct obj *o = calloc(1, sizeof *o);
  o->kind = K_STR;
  o->text = strdup(text);
  strings[__atomic_fetch_add(&string_count, 1, __ATOMIC_SEQ_CST)] = o;
  return o;
}

unsigned char CFStringGetCString(const void *str, char *buf, long size, uint32_t enc) {
  const struct obj *s = str;
  if (s == NULL || s->kind != K_STR || enc != UTF8) return 0;
  size_t n = strlen(s->text);
  if ((long)n + 1 > size) return 0; /* does not fit with its zero byte */
  memcpy(buf, s->text, n + 1);
  return 1;
}

unsigned char CFNumberGetValue(const void *num, long type, void *out) {
  const struct obj *n = num;
  if (n == NULL || n->kind != K_NUM || type != 4) return 0;
  memcpy(out, &n->num, sizeof n->num);
  return 1;
}

void CFRelease(const void *o) {
  struct obj *a = (struct obj *)o;
  if (a == NULL || a->kind != K_ARRAY) {
    bad_calls++; /* only the copied list is the backend's to release */
    return;
  }
  __atomic_sub_fetch(&live_lists, 1, __ATOMIC_SEQ_CST);
  free(a);
}
