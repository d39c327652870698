/* Uses a program's notification-area icon as the user does through the taskbar: finds the
 * hidden window of class <class> that owns the icon, sends it the icon's right click (the
 * callback message WM_APP + 1 for icon 1), waits for the menu to open and types the
 * mnemonic <key> of an item in it. Prints "menu" once the menu is open and "chose <key>"
 * once the key is sent.
 *
 *   tray_probe <class> <key> */
#include <stdio.h>
#include <windows.h>

static HWND findWithin(const wchar_t* className, HWND after, int tries) {
  HWND window = NULL;
  for (int i = 0; i < tries && !window; ++i) {
    window = FindWindowExW(NULL, after, className, NULL);
    if (!window) Sleep(100);
  }
  return window;
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 || !argv[2][0]) return 2;
  HWND owner = findWithin(argv[1], NULL, 600);
  if (!owner) {
    printf("no window\n");
    return 1;
  }
  /* The menu, a window of the system's menu class, shown by the owner's thread. */
  HWND menu = NULL;
  for (int attempt = 0; attempt < 5 && !menu; ++attempt) {
    PostMessageW(owner, WM_APP + 1, 1, WM_RBUTTONUP);
    for (int i = 0; i < 100 && !menu; ++i) {
      HWND candidate = FindWindowW(L"#32768", NULL);
      DWORD process = 0;
      if (candidate) GetWindowThreadProcessId(candidate, &process);
      DWORD ownerProcess = 0;
      GetWindowThreadProcessId(owner, &ownerProcess);
      if (candidate && IsWindowVisible(candidate) && process == ownerProcess)
        menu = candidate;
      else
        Sleep(100);
    }
  }
  if (!menu) {
    printf("no menu\n");
    return 1;
  }
  printf("menu\n");
  fflush(stdout);
  PostMessageW(menu, WM_CHAR, (WPARAM)towlower(argv[2][0]), 0);
  printf("chose %lc\n", argv[2][0]);
  return 0;
}
