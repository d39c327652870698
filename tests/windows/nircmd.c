/* Stands in for the external tool: appends its arguments, joined by blanks, as one line
 * to the file beside it with the same name and ".log" in place of ".exe". Built as a
 * program without a console, like the real tool. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
  char path[MAX_PATH + 8];
  DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  char* dot = strrchr(path, '.');
  if (!dot || strchr(dot, '\\')) dot = path + n;
  strcpy(dot, ".log");

  FILE* log = fopen(path, "ab");
  if (!log) return 1;
  for (int i = 1; i < argc; ++i) fprintf(log, "%s%s", i > 1 ? " " : "", argv[i]);
  fputs("\n", log);
  return fclose(log) == 0 ? 0 : 1;
}
