/* Ends the session for one program, as Windows does at logoff: finds the program's
 * top-level window of class <class>, sends it WM_QUERYENDSESSION and then WM_ENDSESSION,
 * and prints "query <answer>" and "end <sent>" on stdout.
 *
 *   end_session <class> */
#include <stdio.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HWND window = NULL;
  for (int tries = 0; tries < 600 && !window; ++tries) {
    window = FindWindowW(argv[1], NULL);
    if (!window) Sleep(100);
  }
  if (!window) {
    printf("no window\n");
    return 1;
  }
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer);
  printf("query %d\n", (int)answer);
  fflush(stdout);
  DWORD_PTR ignored = 0;
  const LRESULT sent = SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                                           SMTO_BLOCK, 30000, &ignored);
  printf("end %d\n", sent != 0);
  return 0;
}
