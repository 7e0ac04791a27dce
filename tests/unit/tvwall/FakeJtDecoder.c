/* A JT decoder library of our own for the tests: exports the entry points
 * the adapter calls, records every call as one line in the file named by
 * DOZIVO_FAKE_DECODER_LOG and answers with canned sources and outputs.
 * Built without SetSur (DZ_OMIT_SETSUR) it is the "missing entry point"
 * library. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tvwall/DecoderAbi.h"

/* Opens the log in append mode for each call and closes it again, so each call is one line. With
   the variable unset or the file unopenable, nothing is recorded. */
static void rec(const char* fmt, ...) {
  const char* path = getenv("DOZIVO_FAKE_DECODER_LOG");
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fputc('\n', f);
  fclose(f);
}

/* The canned answers; DOZIVO_FAKE_JT_COUNT replaces the reported counts. */
static const char* const kUrls[3] = {
    "rtsp://10.0.0.9:8554/00112233445566778899AABBCCDDEEFF000000",
    "rtsp://10.0.0.9:8554/00112233445566778899AABBCCDDEEFF000003",
    "short",
};

/* Only the count given back changes; the arrays stay at 3 sources and 4 outputs. A non-numeric
   value reads as 0 through atoi. */
static int32_t reportedCount(int32_t real) {
  const char* c = getenv("DOZIVO_FAKE_JT_COUNT");
  return c ? (int32_t)atoi(c) : real;
}

void Initlib(void) {
  rec("Initlib");
}
void unInitlib(void) {
  rec("unInitlib");
}
int32_t getnatdecode(void) {
  rec("getnatdecode");
  return 5;
}
void closenatdecode(int32_t h) {
  rec("closenatdecode %d", h);
}

int32_t Login(int32_t h, tNatDecodelogin* l) {
  rec("Login %d user=%.20s pass=%.20s ip=%.15s port=%u", h, l->suser, l->spass, l->sip, l->port);
  /* Returns 1 for the user "bad" and 0 for anyone else. */
  return strncmp(l->suser, "bad", 20) == 0 ? 1 : 0;
}

int32_t GetSur(int32_t h, tScrlinkPort** sources, int32_t* count) {
  /* The calloc'd array passes to the caller, which hands it back through freeSur. Source ids are
     11 to 13, and the third URL is the plain text "short". */
  tScrlinkPort* s = calloc(3, sizeof *s);
  for (int i = 0; i < 3; ++i) {
    s[i].fsrid = 11 + i;
    snprintf(s[i].fname, sizeof s[i].fname, "src%d", i);
    snprintf(s[i].fIP, sizeof s[i].fIP, "%s", kUrls[i]);
  }
  *sources = s;
  *count = reportedCount(3);
  rec("GetSur %d", h);
  return 0;
}
void freeSur(tScrlinkPort* s, int32_t bytes) {
  rec("freeSur %d", bytes);
  free(s);
}

int32_t GetoutPut(int32_t h, toutputlinkPort** outputs, int32_t* count) {
  toutputlinkPort* o = calloc(4, sizeof *o);
  for (int i = 0; i < 4; ++i) {
    o[i].fnwinId = 100 + i;
    /* Only output 1 is linked, to source 12, the second source; the others carry -1. */
    o[i].fsrid = i == 1 ? 12 : -1;
    o[i].fnouuput = i;
    o[i].fdevport = 0;
  }
  *outputs = o;
  *count = reportedCount(4);
  rec("GetoutPut %d", h);
  return 0;
}
void freeOut(toutputlinkPort* o, int32_t bytes) {
  rec("freeOut %d", bytes);
  free(o);
}

/* Writes four cells, so the caller must pass room for at least four. */
void getSrceenLink(int32_t h, int32_t* cells, int32_t* rows, int32_t* cols, int32_t* linkId) {
  cells[0] = 0, cells[1] = 1, cells[2] = 4, cells[3] = 5;
  *rows = 2, *cols = 2, *linkId = 1;
  rec("getSrceenLink %d", h);
}
int32_t createSrceenLink(int32_t h, int32_t* cells, int32_t rows, int32_t cols) {
  rec("createSrceenLink %d rows=%d cols=%d first=%d", h, rows, cols, cells[0]);
  return 0;
}
void DelSrceenLink(int32_t h, int32_t linkId) {
  rec("DelSrceenLink %d %d", h, linkId);
}
#ifndef DZ_OMIT_SETSUR
/* Left out when built with DZ_OMIT_SETSUR, so that library lacks this export. */
void SetSur(int32_t h, int32_t winOrLink, int32_t isLink, int32_t srcId) {
  rec("SetSur %d %d %d %d", h, winOrLink, isLink, srcId);
}
#endif
void AddSur(int32_t h, const char* url, const char* name, const char* user, const char* pass, int32_t port) {
  /* The precisions bound how much of each string goes into the log line. */
  rec("AddSur %d url=%.256s name=%.64s user=%.64s pass=%.64s port=%d", h, url, name, user, pass, port);
}
