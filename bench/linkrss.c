/* The resident size of a program that does nothing, built three ways by bench/run.sh: alone,
 * linked to libcurl, and linked to libcurl and calling curl_global_init. Shows what the
 * libraries of the outgoing requests weigh in the agent's idle RSS. Prints "rss_kb=.. file_kb=..". */
#include <stdio.h>
#include <string.h>
#ifdef WITH_CURL
#include <curl/curl.h>
#endif

static long StatusKb(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  size_t n = strlen(key);
  while (f && fgets(line, sizeof line, f)) {
    if (strncmp(line, key, n) == 0) sscanf(line + n, "%ld", &kb);
  }
  if (f) fclose(f);
  return kb;
}

int main(void) {
#if defined(WITH_CURL) && defined(WITH_INIT)
  curl_global_init(CURL_GLOBAL_DEFAULT);
#elif defined(WITH_CURL)
  curl_version();  /* keeps the library linked */
#endif
  printf("rss_kb=%ld file_kb=%ld\n", StatusKb("VmRSS:"), StatusKb("RssFile:"));
  return 0;
}
