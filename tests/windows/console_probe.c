/* Runs a program in this process's console and writes what the console then shows,
 * row by row, as UTF-8 to a file: what a user reads in the console window.
 *
 *   console_probe <code page> <output file> <program> [arguments...]
 *
 * The console's output code page is set to <code page> first (850, say, as in a Western
 * European Command Prompt); text a program writes as bytes is shown in that code page.
 * Exits with the program's exit status, or 100 + n for a failure of the probe itself. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 101;
  const HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  NULL, OPEN_EXISTING, 0, NULL);
  if (console == INVALID_HANDLE_VALUE) return 102;
  const UINT page = (UINT)_wtoi(argv[1]);
  if (!SetConsoleOutputCP(page) || GetConsoleOutputCP() != page) return 109;

  /* The program's command line: the arguments after the output file, each quoted. */
  size_t size = 1;
  for (int i = 3; i < argc; ++i) size += wcslen(argv[i]) + 3;
  wchar_t* command = calloc(size, sizeof *command);
  if (!command) return 103;
  for (int i = 3; i < argc; ++i) {
    wcscat(command, L"\"");
    wcscat(command, argv[i]);
    wcscat(command, i + 1 < argc ? L"\" " : L"\"");
  }
  /* No redirection: the program's standard handles are the console's. */
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
    return 104;
  WaitForSingleObject(process.hProcess, 60000);
  DWORD status = 105;
  GetExitCodeProcess(process.hProcess, &status);

  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(console, &info)) return 106;
  FILE* out = _wfopen(argv[2], L"wb");
  if (!out) return 107;
  const SHORT width = info.dwSize.X;
  wchar_t* row = calloc((size_t)width + 1, sizeof *row);
  char* bytes = calloc((size_t)width * 4 + 1, 1);
  if (!row || !bytes) return 108;
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD read = 0;
    COORD at = {0, y};
    ReadConsoleOutputCharacterW(console, row, (DWORD)width, at, &read);
    while (read > 0 && row[read - 1] == L' ') --read;
    const int n = WideCharToMultiByte(CP_UTF8, 0, row, (int)read, bytes, width * 4, NULL, NULL);
    fwrite(bytes, 1, (size_t)n, out);
    fputc('\n', out);
  }
  fclose(out);
  return (int)status;
}
