/* Runs a program in this process's console and writes what the console then shows,
 * row by row, as UTF-8 to a file: what a user reads in the console window.
 *
 *   console_probe <code page> <output file> <program> [arguments...]
 *
 * The console's output code page is set to <code page> first (850, say, as in a Western
 * European Command Prompt); text a program writes as bytes is shown in that code page.
 * Exits with the program's exit status, or 100 + n for a failure of the probe itself.
 *
 *   console_probe own <output file> <program> [arguments...]
 *
 * Runs the program in a console of its own, as Windows gives one to a program started
 * from Explorer: no other process is attached to it while the program starts. The
 * program's settings file is a pipe (SOLMIRA_CONFIG names it); its opening tells the probe
 * that the program runs, and the probe then closes it unread, so the program cannot read
 * its settings and ends with that reason. The probe then attaches to the program's
 * console, waits for "Press a key to close this window", writes the console's rows to
 * <output file>, presses a key and waits for the program to end. Exits with the
 * program's status; 120 when it ended without that line, 121 when it did not end within
 * a minute of the key. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static int ownConsole(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && wcscmp(argv[1], L"own") == 0) return ownConsole(argc, argv);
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

/* The console's rows up to the cursor, as UTF-8 lines. */
static int readScreen(HANDLE console, char* out, size_t size) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(console, &info)) return 0;
  size_t used = 0;
  wchar_t row[512];
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD read = 0;
    COORD at = {0, y};
    const DWORD width = info.dwSize.X < 512 ? (DWORD)info.dwSize.X : 512;
    ReadConsoleOutputCharacterW(console, row, width, at, &read);
    while (read > 0 && row[read - 1] == L' ') --read;
    if (used + read * 4 + 2 >= size) break;
    used += (size_t)WideCharToMultiByte(CP_UTF8, 0, row, (int)read, out + used,
                                        (int)(size - used - 2), NULL, NULL);
    out[used++] = '\n';
  }
  out[used] = '\0';
  return 1;
}

static int ownConsole(int argc, wchar_t** argv) {
  if (argc < 4) return 101;
  wchar_t pipeName[64];
  swprintf(pipeName, 64, L"\\\\.\\pipe\\solmira-probe-%lu", GetCurrentProcessId());
  const HANDLE pipe = CreateNamedPipeW(pipeName, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 0, 0, NULL);
  if (pipe == INVALID_HANDLE_VALUE) return 103;
  if (!SetEnvironmentVariableW(L"SOLMIRA_CONFIG", pipeName)) return 104;

  size_t size = 1;
  for (int i = 3; i < argc; ++i) size += wcslen(argv[i]) + 3;
  wchar_t* command = calloc(size, sizeof *command);
  if (!command) return 105;
  for (int i = 3; i < argc; ++i) {
    wcscat(command, L"\"");
    wcscat(command, argv[i]);
    wcscat(command, i + 1 < argc ? L"\" " : L"\"");
  }
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(NULL, command, NULL, NULL, FALSE, CREATE_NEW_CONSOLE, NULL, NULL, &startup,
                      &process))
    return 106;

  /* The program opens its settings once it runs: after it has looked at its console. A
   * minute at most. */
  OVERLAPPED overlapped;
  memset(&overlapped, 0, sizeof overlapped);
  overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (!ConnectNamedPipe(pipe, &overlapped) && GetLastError() == ERROR_IO_PENDING)
    WaitForSingleObject(overlapped.hEvent, 60000);
  CloseHandle(pipe);

  /* Into the program's console, and wait there for its line. */
  FreeConsole();
  static char screen[1 << 16];
  screen[0] = '\0';
  int prompted = 0, attached = 0;
  for (int tries = 0; tries < 600 && !prompted; ++tries) {
    if (WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0) break;
    if (!attached && !(attached = AttachConsole(process.dwProcessId))) continue;
    const HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    NULL, OPEN_EXISTING, 0, NULL);
    if (console == INVALID_HANDLE_VALUE) continue;
    readScreen(console, screen, sizeof screen);
    CloseHandle(console);
    prompted = strstr(screen, "Press a key to close this window") != NULL;
  }
  FILE* out = _wfopen(argv[2], L"wb");
  if (!out) return 107;
  fputs(screen, out);
  fclose(out);
  if (!prompted) {
    WaitForSingleObject(process.hProcess, 60000);
    return 120;
  }
  /* A key: down and up, as the keyboard gives it. */
  const HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                  OPEN_EXISTING, 0, NULL);
  if (input == INVALID_HANDLE_VALUE) return 108;
  INPUT_RECORD keys[2];
  memset(keys, 0, sizeof keys);
  for (int i = 0; i < 2; ++i) {
    keys[i].EventType = KEY_EVENT;
    keys[i].Event.KeyEvent.bKeyDown = i == 0;
    keys[i].Event.KeyEvent.wRepeatCount = 1;
    keys[i].Event.KeyEvent.wVirtualKeyCode = 'X';
    keys[i].Event.KeyEvent.uChar.UnicodeChar = L'x';
  }
  DWORD sent = 0;
  if (!WriteConsoleInputW(input, keys, 2, &sent) || sent != 2) return 109;
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) return 121;
  DWORD status = 110;
  GetExitCodeProcess(process.hProcess, &status);
  return (int)status;
}
